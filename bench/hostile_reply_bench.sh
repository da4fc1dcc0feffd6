#!/usr/bin/env bash
# Peak memory and wall time of `varnholt sync` when the service answers the note
# downloads with hostile replies, next to a normal run: crafted string and list lengths
# of 2^31-1, random bytes and an HTML page should stay within 100 MB of the normal run,
# an endless body within the reply cap (256 MiB); a reply of 2 bytes per second ends at
# the speed floor. Every hostile run must end with exit status 1 and one clear error.
#
#   bench/hostile_reply_bench.sh [build dir]
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
cmake --build "$BUILD" -j2 --target varnholt varnholt_fake_service >/dev/null

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/tests/fake_service/varnholt-fake-service" --host 127.0.0.1 --port 0 --port-file "$work/port" \
  --notes 20 --linked-notebooks 0 --trash 0 --tasks 0 >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { cat "$work/service.log" >&2; exit 1; }
export VARNHOLT_SERVICE_URL="http://127.0.0.1:$(cat "$work/port")"
# The speed floor in 3 s instead of 60 s, so the trickle case ends soon.
export VARNHOLT_HTTP_TIMEOUTS="10,1024,3"

control() {  # control METHOD PATH [JSON]
  python3 - "$VARNHOLT_SERVICE_URL" "$1" "$2" "${3:-}" <<'PY'
import sys, urllib.request
url, method, path, body = sys.argv[1:5]
request = urllib.request.Request(url + path, data=body.encode() if body else None,
                                 headers={"Content-Type": "application/json"}, method=method)
print(urllib.request.urlopen(request).read().decode())
PY
}

token=$(control POST /__control/token '{}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# One sync into a fresh database with the fault armed for `count` getNote calls (five
# download workers meet the cheap ones at once); prints a row.
run_case() {
  local kind=$1 count=$2 db="$work/$1.db"
  rm -f "$db"
  "$BUILD/varnholt" -q init-db --database "$db" --token "$token"
  control DELETE /__control/faults >/dev/null
  if [ "$kind" != normal ]; then
    control POST /__control/faults "{\"kind\": \"$kind\", \"operation\": \"getNote\", \"count\": $count}" >/dev/null
  fi
  local status=0
  /usr/bin/time -v -o "$work/time.txt" "$BUILD/varnholt" sync --database "$db" --network-retry-count 1 \
    >"$work/out.txt" 2>&1 || status=$?
  local peak elapsed
  peak=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  elapsed=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}')
  local message
  message=$(grep -E 'CRITICAL|ERROR|WARNING' "$work/out.txt" | grep -v 'Network error on attempt' | head -1 | cut -c1-110)
  printf '%-20s %10.1f MB %9s  exit %d  %s\n' "$kind" "$(echo "$peak / 1024" | bc -l)" "$elapsed" "$status" "$message"
}

echo "Build: $BUILD"
printf '%-20s %13s %9s\n' "reply" "peak memory" "wall"
run_case normal 0
for kind in huge_string_length huge_list_length random_bytes html_page; do
  run_case "$kind" 10
done
# One endless body at a time: each is read up to the cap before it is refused.
run_case endless_reply 1
run_case trickle_reply 1
