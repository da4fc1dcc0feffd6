#!/usr/bin/env bash
# Peak memory and wall time of `varnholt sync` when the service answers the note
# downloads with hostile replies, next to a normal run: crafted string and list lengths
# of 2^31-1, random bytes and an HTML page should stay within 100 MB of the normal run,
# an endless body within the reply cap (256 MiB); a reply of 2 bytes per second ends at
# the speed floor. Each hostile reply must cause one clear error; the downloader retries
# the note, so a run whose faults run out before its retries still completes (exit 0).
#
#   bench/hostile_reply_bench.sh [build dir]
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt tests/fake_service/varnholt-fake-service

bench_start_service --notes 20 --linked-notebooks 0 --trash 0 --tasks 0
# The speed floor in 3 s instead of 60 s, so the trickle case ends soon.
export VARNHOLT_HTTP_TIMEOUTS="10,1024,3"
token=$(bench_token)
work=$BENCH_WORK
normal_wall=""
normal_cpu=""

# One sync into a fresh database with the fault armed for `count` getNote calls (five
# download workers meet the cheap ones at once); prints a row.
run_case() {
  local kind=$1 count=$2 db="$work/$1.db"
  rm -f "$db"
  "$BUILD/varnholt" -q init-db --database "$db" --token "$token"
  bench_control DELETE /__control/faults >/dev/null
  if [ "$kind" != normal ]; then
    bench_control POST /__control/faults "{\"kind\": \"$kind\", \"operation\": \"getNote\", \"count\": $count}" >/dev/null
  fi
  local wall cpu peak status
  read -r wall cpu peak status < <(BENCH_MAY_FAIL=1 bench_measure "$BUILD/varnholt" -v sync --database "$db" \
    --network-retry-count 1)
  if [ "$kind" = normal ]; then
    normal_wall=$wall
    normal_cpu=$cpu
  fi
  local message
  # The error the hostile reply caused (the downloader retries the note), else the last line.
  message=$( (grep -m1 -oE '(Invalid reply|Operation too slow|Cannot reach)[^|]*' "$work/output.txt" ||
    tail -1 "$work/output.txt" | sed 's/.*| //') | head -1 | sed "s#$VARNHOLT_SERVICE_URL#<service>#" | cut -c1-100)
  awk -v k="$kind" -v p="$peak" -v w="$wall" -v c="$cpu" -v nw="$normal_wall" -v nc="$normal_cpu" -v s="$status" \
    -v m="$message" 'BEGIN {
    printf "%-19s %8.1f MB %7.2f s %6.2f s %6.1f %6.1f  exit %d  %s\n", k, p / 1024, w, c, w / nw, (nc > 0 ? c / nc : 0), s, m
  }'
}

bench_describe
echo "Ratios are to the normal run: wall clock and CPU time."
printf '%-19s %11s %9s %8s %6s %6s\n' "reply to getNote" "peak" "wall" "CPU" "wall x" "CPU x"
run_case normal 0
for kind in huge_string_length huge_list_length random_bytes html_page; do
  run_case "$kind" 10
done
# One endless body at a time: each is read up to the cap before it is refused.
run_case endless_reply 1
run_case trickle_reply 1
