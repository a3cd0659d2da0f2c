#!/bin/sh
# `make install` with DESTDIR and PREFIX: the files land under
# DESTDIR/PREFIX and the unit starts the program installed there.
#   install_test.sh <source dir> <build dir>
set -eu
build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=/opt/tessarock
# What `make install` runs once the program is built.
DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*"; find "$dest" | sort; exit 1; }
root="$dest$prefix"
[ -x "$root/bin/tessarock-worker" ] || fail "no bin/tessarock-worker"
unit="$root/share/systemd/user/tessarock-worker.service"
[ -f "$unit" ] || fail "no share/systemd/user/tessarock-worker.service"
example="$root/share/doc/tessarock-worker/tessarock-worker.env.example"
[ -f "$example" ] || fail "no share/doc/tessarock-worker/tessarock-worker.env.example"
# Nothing outside DESTDIR/PREFIX.
others=$(find "$dest" -type f ! -path "$root/*")
[ -z "$others" ] || fail "files outside the prefix: $others"

grep -qx "ExecStart=$prefix/bin/tessarock-worker" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'EnvironmentFile=%h/.config/tessarock-worker/tessarock-worker.env' "$unit" || fail "EnvironmentFile"
grep -qx 'KillSignal=SIGINT' "$unit" || fail "KillSignal"
# The stop signal to the worker alone (a scan's interpreter finishes its
# task), and a stop that was asked for leaves the unit "inactive", not
# "failed". tests/e2e/service_stop_e2e_test.cpp plays both kill modes.
grep -qx 'KillMode=mixed' "$unit" || fail "KillMode: $(grep KillMode "$unit")"
grep -qx 'SuccessExitStatus=129 130 143' "$unit" || fail "SuccessExitStatus: $(grep SuccessExitStatus "$unit")"
grep -qx 'Restart=on-failure' "$unit" || fail "Restart"
# systemd's own reading of the unit where systemd is installed (it needs
# none running): a key it does not know or a value it cannot parse is only
# a warning to it, and a failure here. ExecStart must name a program that
# exists, so a copy names the one under DESTDIR.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir "$dest/check"
  sed "s#^ExecStart=#ExecStart=$dest#" "$unit" >"$dest/check/tessarock-worker.service"
  said=$(systemd-analyze verify "$dest/check/tessarock-worker.service" 2>&1) || fail "systemd-analyze: $said"
  [ -z "$said" ] || fail "systemd-analyze: $said"
fi
grep -q "^#   cp $prefix/share/doc/tessarock-worker/tessarock-worker.env.example " "$unit" || fail "the cp line"
[ "$(grep -v '^#' "$example" | grep -v '^$' | head -n 1)" = "WORKER_TOKEN=" ] || fail "token line"
"$root/bin/tessarock-worker" --version | grep -q '^tessarock-worker [0-9]' || fail "--version"
echo "install_test: ok"
