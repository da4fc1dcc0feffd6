#!/usr/bin/env bash
# The whole program on a generated account: starts the bundled fake service on loopback,
# creates a database, syncs it (tasks included) and exports ENEX, attachments, Markdown
# and HTML into demo/. Called by `make demo` with the build directory.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/demo"
varnholt="$build/varnholt"
service_bin="$build/tests/fake_service/varnholt-fake-service"
work=$(mktemp -d)
service_pid=""

stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_service EXIT

for program in "$varnholt" "$service_bin"; do
  [ -x "$program" ] || { echo "Missing $program: build the project first (make build)." >&2; exit 1; }
done

echo "== Starting the demo service on loopback"
"$service_bin" --host 127.0.0.1 --port 0 --port-file "$work/port" --seed 42 \
  --notebooks 6 --notes 60 --attachments-per-note 1 --attachment-bytes 20000 --tags 10 \
  --linked-notebooks 2 --linked-notes 5 --trash 4 --tasks 8 >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "The demo service did not start." >&2; cat "$work/service.log" >&2; exit 1; }
export VARNHOLT_SERVICE_URL="http://127.0.0.1:$(cat "$work/port")"

# The fake service hands out tokens through its control API; the token stays in this
# shell and in the demo database, never in a file of its own.
token=$(python3 - "$VARNHOLT_SERVICE_URL" <<'PY'
import json, sys, urllib.request
request = urllib.request.Request(sys.argv[1] + "/__control/token", data=b"{}",
                                 headers={"Content-Type": "application/json"}, method="POST")
print(json.load(urllib.request.urlopen(request))["token"])
PY
)

rm -rf "$demo"
mkdir -p "$demo"
database="$demo/demo.db"

echo "== varnholt init-db"
"$varnholt" init-db --database "$database" --token "$token"
echo "== varnholt sync --include-tasks"
"$varnholt" sync --database "$database" --include-tasks
echo "== varnholt export"
"$varnholt" export --database "$database" --export-md --export-html --separate-attachments "$demo/export"

echo
echo "Demo finished. Results:"
echo "  database:      $database"
echo "  ENEX files:    $demo/export"
[ -f "$demo/export/index.html" ] && echo "  HTML index:    $demo/export/index.html"
echo "  everything:    $(find "$demo/export" -type f | wc -l) files under $demo/export"
