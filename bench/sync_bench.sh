#!/usr/bin/env bash
# Sync throughput and peak memory against the fake service on loopback.
#
# 1. An account of 2,000 notes with one 160 kB attachment each (about 320 MB): a full
#    sync, timed; then the ceiling measured in the same run: the same serialised notes
#    compressed with xz preset 6 on every core. Sync should reach at least 0.6 of it.
# 2. Notes of 3 MB under --download-cache-memory-limit 16: the peak memory stays bounded.
#
#   bench/sync_bench.sh [build dir]   (a Release or RelWithDebInfo build gives real figures)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
NOTES=${NOTES:-2000}
ATTACHMENT_BYTES=${ATTACHMENT_BYTES:-160000}
cmake --build "$BUILD" -j2 --target varnholt varnholt_fake_service varnholt_bench_xz_limit >/dev/null
BUILD_TYPE=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$BUILD/CMakeCache.txt" | cut -d= -f2)
CORES=$(nproc)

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

# Starts the fake service with the given account options and exports its URL.
start_service() {
  cleanup_service
  rm -f "$work/port"
  "$BUILD/tests/fake_service/varnholt-fake-service" --host 127.0.0.1 --port 0 --port-file "$work/port" \
    --linked-notebooks 0 --trash 0 --tasks 0 "$@" >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  [ -s "$work/port" ] || { cat "$work/service.log" >&2; exit 1; }
  export VARNHOLT_SERVICE_URL="http://127.0.0.1:$(cat "$work/port")"
}
cleanup_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}

new_database() {
  local db=$1
  local token
  token=$(python3 - "$VARNHOLT_SERVICE_URL" <<'PY'
import json, sys, urllib.request
request = urllib.request.Request(sys.argv[1] + "/__control/token", data=b"{}",
                                 headers={"Content-Type": "application/json"}, method="POST")
print(json.load(urllib.request.urlopen(request))["token"])
PY
)
  rm -f "$db"
  "$BUILD/varnholt" -q init-db --database "$db" --token "$token"
}

# Runs a command under /usr/bin/time -v; prints "<wall seconds> <peak KB>".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/output.txt" || {
    echo "command failed: $*" >&2
    tail -5 "$work/output.txt" >&2
    exit 1
  }
  local elapsed peak
  elapsed=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}' |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  peak=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  echo "$elapsed $peak"
}

echo "Build: $BUILD ($BUILD_TYPE), $CORES cores"

echo
echo "== Throughput: $NOTES notes with one $((ATTACHMENT_BYTES / 1000)) kB attachment each"
start_service --seed 11 --notebooks 10 --notes "$NOTES" --attachments-per-note 1 \
  --attachment-bytes "$ATTACHMENT_BYTES" --tags 20
db="$work/throughput.db"
new_database "$db"
read -r sync_seconds sync_peak_kb < <(measure "$BUILD/varnholt" sync --database "$db")
read -r notes payload_bytes limit_seconds < <("$BUILD/bench/varnholt_bench_xz_limit" "$db" "$CORES")
awk -v n="$notes" -v b="$payload_bytes" -v s="$sync_seconds" -v l="$limit_seconds" -v p="$sync_peak_kb" -v c="$CORES" 'BEGIN {
  mb = b / 1048576
  printf "notes synced:            %d (%.1f MB serialised)\n", n, mb
  printf "sync:                    %.1f s, %.1f notes/s, %.2f MB/s, peak memory %.0f MB (limit 256 MB)\n", s, n / s, mb / s, p / 1024
  printf "xz preset 6 on %d cores: %.1f s, %.2f MB/s\n", c, l, mb / l
  printf "ratio sync / limit:      %.2f (target at least 0.60)\n", (mb / s) / (mb / l)
}'

echo
echo "== Memory budget: 3 MB notes, --download-cache-memory-limit 16"
start_service --seed 12 --notebooks 2 --notes 12 --attachments-per-note 1 --attachment-bytes 3000000 --tags 2
db="$work/memory.db"
new_database "$db"
read -r mem_seconds mem_peak_kb < <(measure "$BUILD/varnholt" sync --database "$db" --download-cache-memory-limit 16)
awk -v s="$mem_seconds" -v p="$mem_peak_kb" 'BEGIN {
  printf "sync of 12 notes of 3 MB: %.1f s, peak memory %.0f MB with a 16 MB download budget\n", s, p / 1024
}'
