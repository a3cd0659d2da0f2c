#!/bin/sh
# Checks the Windows package as a contributor meets it: unpacked into a
# folder whose name has a blank and non-ASCII letters, the example settings
# file renamed to tessarock-worker.env with a token put in, and the worker
# started under wine against a local site until it has reported one task.
#   package-test.sh <zip> <wine prefix to create>
set -eu
zip=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
site_pid=
worker_pid=
cleanup() {
  [ -z "$worker_pid" ] || kill "$worker_pid" 2>/dev/null || true
  [ -z "$site_pid" ] || kill "$site_pid" 2>/dev/null || true
  WINEPREFIX="$prefix" "${WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-test: $*"; [ ! -f "$work/out" ] || cat "$work/out"; exit 1; }

(cd "$(dirname "$zip")" && sha256sum -c "$(basename "$zip").sha256" >/dev/null) || fail "checksum"
dir="$work/Programmi Tessarock Wörker ñ"
mkdir -p "$dir"
python3 -m zipfile -e "$zip" "$dir"
pkg="$dir/tessarock-worker"
for f in tessarock-worker.exe tessarock-worker.env.example README.txt; do
  [ -f "$pkg/$f" ] || fail "no $f in the package"
done
[ "$(ls "$pkg" | wc -l)" -eq 3 ] || fail "unexpected files: $(ls "$pkg")"

# A site that hands out one generation task, then none, and keeps the report.
cat >"$work/site.py" <<'PY'
import http.server, json, sys
work = sys.argv[1]
leases = [{"task": {"id": "pkg-1", "type": "ai_pinescript_generation", "rewardCredits": 2,
                    "input": {"messages": [{"role": "user", "content": "EMA on ETHUSDT"}]}}}]
class Site(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/api/worker/tasks/lease":
            reply = leases.pop(0) if leases else {"task": None}
        else:
            with open(work + "/report", "wb") as f:
                f.write(self.headers.get("Authorization", "").encode() + b"\n" + body)
            reply = {"ok": True}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.HTTPServer(("127.0.0.1", 0), Site)
with open(work + "/port", "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
PY
python3 "$work/site.py" "$work" &
site_pid=$!
i=0
while [ ! -s "$work/port" ]; do i=$((i + 1)); [ $i -lt 100 ] || fail "site did not start"; sleep 0.1; done
port=$(cat "$work/port")

# The contributor's part: the example becomes the settings file.
sed -e 's/^WORKER_TOKEN=.*$/WORKER_TOKEN=pkg-token-7c1e\r/' \
    -e "s|^#SITE_URL=.*\$|SITE_URL=http://127.0.0.1:$port\\r|" \
    -e 's/^#LOCAL_AI_PROVIDER=.*$/LOCAL_AI_PROVIDER=demo\r/' \
    -e 's/^#WORKER_POLL_MS=.*$/WORKER_POLL_MS=500\r/' \
    "$pkg/tessarock-worker.env.example" >"$pkg/tessarock-worker.env"
grep -q '^WORKER_TOKEN=pkg-token-7c1e' "$pkg/tessarock-worker.env" || fail "no token line to fill in"

rm -rf "$prefix" && mkdir -p "$prefix"
"$here/wine-run" "$prefix" wineboot --init >/dev/null 2>&1 || true
# Headless, wine makes windows (the worker has a hidden one) only with its
# null display driver.
"$here/wine-run" "$prefix" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
# Started from another folder: the settings file is found beside the .exe.
(cd "$work" && exec env -u SITE_URL -u WORKER_TOKEN -u LOCAL_AI_PROVIDER PYTHON=no-such-python \
  "$here/wine-run" "$prefix" "$pkg/tessarock-worker.exe" >"$work/out" 2>&1) &
worker_pid=$!
i=0
while [ ! -s "$work/report" ] || ! grep -q 'Completed pkg-1' "$work/out"; do
  i=$((i + 1)); [ $i -lt 1200 ] || fail "no report within 120 s"; sleep 0.1
done
kill "$worker_pid" 2>/dev/null || true
worker_pid=

grep -q '^Bearer pkg-token-7c1e$' "$work/report" || fail "the report did not carry the token"
grep -q '"failed":false' "$work/report" || fail "the task failed: $(cat "$work/report")"
grep -q 'pkg-token-7c1e' "$work/out" && fail "the token was printed"
grep -q "^Settings: read .*Programmi Tessarock Wörker ñ.tessarock-worker.tessarock-worker.env; worker version " "$work/out" \
  || fail "the settings line does not name the file"
grep -q '^Model server: none needed' "$work/out" || fail "no model server line"
sed 's/^/  | /' "$work/out"
echo "package-test: ok"
