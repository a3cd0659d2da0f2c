#!/bin/sh
# A stand-in Python interpreter for the scan runner's tests. It records what
# it was started with and answers as its environment tells it:
#   FAKE_PY_RECORD   directory that receives "argc", "arg1", "stdin",
#                    "script" (a copy of the file named by the first
#                    argument), "script_mode" and "dir_mode" (octal), "nice"
#                    (its own nice value), and, with FAKE_PY_SLEEP, "pid" (its
#                    own) and "grandchild"
#   FAKE_PY_STDERR   text written to standard error first
#   FAKE_PY_STDOUT   text written to standard output next
#   FAKE_PY_BIG_MB   leave standard input unread and write, megabyte by
#                    megabyte in turn, {"x":"o...o"} to standard output and
#                    e...e to standard error (that many megabytes each)
#   FAKE_PY_SLEEP    start a grandchild that sleeps long, then sleep this long
#   FAKE_PY_EXIT     exit status (0 when unset)
#   FAKE_PY_SIGNAL   instead of exiting, die of this signal (SEGV, ABRT, ...)
set -u
rec=${FAKE_PY_RECORD:-}
if [ -n "$rec" ]; then
  printf '%s' "$#" >"$rec/argc"
  printf '%s' "${1-}" >"$rec/arg1"
  sed 's/.*) //' /proc/$$/stat | cut -d' ' -f17 >"$rec/nice"
  if [ -n "${1-}" ] && [ -f "$1" ]; then
    cp "$1" "$rec/script"
    stat -c %a "$1" >"$rec/script_mode"
    stat -c %a "$(dirname "$1")" >"$rec/dir_mode"
  fi
fi
if [ -n "${FAKE_PY_BIG_MB:-}" ]; then
  printf '{"x":"'
  i=0
  while [ "$i" -lt "$FAKE_PY_BIG_MB" ]; do
    head -c 1048576 /dev/zero | tr '\0' o
    head -c 1048576 /dev/zero | tr '\0' e >&2
    i=$((i + 1))
  done
  printf '"}'
elif [ -n "$rec" ]; then
  cat >"$rec/stdin"
fi
printf '%s' "${FAKE_PY_STDERR:-}" >&2
printf '%s' "${FAKE_PY_STDOUT:-}"
if [ -n "${FAKE_PY_SLEEP:-}" ]; then
  printf '%s' "$$" >"$rec/pid"
  sleep 300 &
  printf '%s' "$!" >"$rec/grandchild"
  sleep "$FAKE_PY_SLEEP"
fi
if [ -n "${FAKE_PY_SIGNAL:-}" ]; then
  kill -s "$FAKE_PY_SIGNAL" $$
fi
exit "${FAKE_PY_EXIT:-0}"
