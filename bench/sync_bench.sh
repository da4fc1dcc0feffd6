#!/usr/bin/env bash
# Sync throughput against the fake service on loopback, over TLS as the real service is
# only reachable that way (TLS=0: plain HTTP), and peak memory under a small budget.
#
# Each full sync is set against the ceiling measured in the same run: the same serialised
# notes compressed with xz preset 6 on every core. Two ratios are printed: wall clock
# (ceiling time / sync time) and CPU time (ceiling CPU / sync CPU), the second steadier
# on a shared machine. On a quiet machine both should be near 1 for large notes.
#   1. 2,000 notes of 20 kB; 2. 150 notes of 1 MB; 3. 2,000 notes of 20 kB with every
#   reply 50 ms late, beside the ideal for the download workers (workers / latency), and
#   the same for 500 notes of 2 kB, where the network alone sets the pace;
#   4. 12 notes of 3 MB under --download-cache-memory-limit 16: peak memory stays bounded;
#   5. a network: 1,000 notes of 20 kB and 200 notes of 300 kB over TLS through a proxy that
#   adds a round-trip time (RTT) of 0, 50 and 150 ms (bench/latency_proxy.cpp), each beside
#   the ideal for the download workers (workers / (RTT + the service's time per call)) and
#   the compression ceiling, with the connections the sync opened and the CPU of the
#   program, the service and the proxy per note; also the download phase alone, since a
#   short sync at a long RTT spends a good part of its time in the sequential calls
#   before the downloads.
# First, the fixed cost of one call with the program's CA bundle plus the test CA, over
# plain HTTP and over TLS: on a kept connection (as a sync's calls run) and on a fresh one.
#
#   bench/sync_bench.sh [build dir]   (needs varnholt, varnholt_fake_service,
#                                      varnholt_bench_xz_limit, varnholt_bench_call_cost and
#                                      varnholt_bench_latency_proxy built; RelWithDebInfo or
#                                      Release)
# NETWORK_ONLY=1 runs the network cases alone; PROGRAM=<path of another build's varnholt>
# measures that program in them (for example today's, for a comparison); NETWORK_RTTS
# (default "0 50 150") and NETWORK_SMALL_NOTES=0 or NETWORK_LARGE_NOTES=0 choose among them,
# NETWORK_REPEAT (default 3) sets how many runs each network case takes the fastest of.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt tests/fake_service/varnholt-fake-service bench/varnholt_bench_xz_limit \
  bench/varnholt_bench_call_cost bench/varnholt_bench_latency_proxy

SMALL_NOTES=${SMALL_NOTES:-2000}
LARGE_NOTES=${LARGE_NOTES:-150}
TINY_NOTES=${TINY_NOTES:-500}
LATENCY_MS=${LATENCY_MS:-50}
NETWORK_SMALL_NOTES=${NETWORK_SMALL_NOTES:-1000}
NETWORK_LARGE_NOTES=${NETWORK_LARGE_NOTES:-200}
NETWORK_RTTS=${NETWORK_RTTS:-0 50 150}
NETWORK_REPEAT=${NETWORK_REPEAT:-3}
PROGRAM=${PROGRAM:-$BUILD/varnholt}
WORKERS=5  # the command line's default --max-download-workers
CORES=$(nproc)
TLS_FLAG=--tls
[ "${TLS:-1}" = 0 ] && TLS_FLAG=""

bench_describe
echo "Transport: $([ -n "$TLS_FLAG" ] && echo "TLS" || echo "plain HTTP"), $WORKERS download workers"

# call_case TITLE [--tls]: the CPU and wall time of one call, alone and on five threads.
call_case() {
  local title=$1
  shift
  bench_start_service "$@" --notes 1 --linked-notebooks 0 --trash 0 --tasks 0
  local bundle="$BENCH_WORK/bundle.pem"
  cat "$BUILD/share/varnholt/cacert.pem" "${VARNHOLT_CA_BUNDLE:-/dev/null}" >"$bundle"
  local certificates
  certificates=$(grep -c 'BEGIN CERTIFICATE' "$bundle")
  local threads connection calls wall cpu
  for connection in kept fresh; do
    for threads in 1 "$WORKERS"; do
      read -r calls wall cpu < <(VARNHOLT_CA_BUNDLE="$bundle" "$BUILD/bench/varnholt_bench_call_cost" 300 "$threads" \
        "$connection")
      awk -v t="$title" -v n="$calls" -v w="$wall" -v c="$cpu" -v threads="$threads" -v certs="$certificates" \
        -v connection="$connection" 'BEGIN {
        printf "%-10s %-5s connection, %d thread(s), CA file of %d certificates: %.2f ms CPU per call, %.1f calls/s\n",
          t, connection, threads, certs, c * 1000 / n, n / w
      }'
    done
  done
}

# sync_case TITLE LATENCY_MS SERVICE_OPTIONS...: one full sync into a new database, then the ceiling.
sync_case() {
  local title=$1 latency=$2
  shift 2
  echo
  echo "== $title"
  bench_start_service $TLS_FLAG --seed 11 --notebooks 10 --attachments-per-note 1 --tags 20 \
    --linked-notebooks 0 --trash 0 --tasks 0 --latency-ms "$latency" "$@"
  local db="$BENCH_WORK/sync.db"
  bench_new_database "$db"
  local wall cpu peak status notes bytes xz_wall xz_cpu service_before service_cpu
  service_before=$(bench_service_cpu)
  read -r wall cpu peak status < <(bench_measure "$BUILD/varnholt" sync --database "$db")
  service_cpu=$(awk -v a="$service_before" -v b="$(bench_service_cpu)" 'BEGIN { print b - a }')
  read -r notes bytes xz_wall xz_cpu < <("$BUILD/bench/varnholt_bench_xz_limit" "$db" "$CORES")
  awk -v n="$notes" -v b="$bytes" -v w="$wall" -v c="$cpu" -v p="$peak" -v xw="$xz_wall" -v xc="$xz_cpu" \
    -v cores="$CORES" -v latency="$latency" -v workers="$WORKERS" -v service="$service_cpu" 'BEGIN {
    mb = b / 1048576
    printf "notes synced:             %d (%.1f MB serialised)\n", n, mb
    printf "sync:                     %.1f s wall, %.1f s CPU, %.1f notes/s, %.2f MB/s, peak memory %.0f MB\n", w, c, n / w, mb / w, p / 1024
    printf "xz preset 6 on %d cores:   %.1f s wall, %.1f s CPU, %.2f MB/s\n", cores, xw, xc, mb / xw
    printf "ratio sync / ceiling:     %.2f wall clock, %.2f CPU time\n", xw / w, xc / c
    printf "CPU per note:             %.1f ms (and %.1f ms of the service on the same cores)\n", c * 1000 / n, service * 1000 / n
    if (latency > 0) {
      ideal = workers * 1000 / latency
      printf "ideal with %d ms latency:  %.1f notes/s for %d workers; ratio sync / ideal: %.2f\n", latency, ideal, workers, (n / w) / ideal
      # Where compression is slower than the network, the ceiling is the bound instead.
      bound = n / xw < ideal ? n / xw : ideal
      printf "bound here:               %.1f notes/s (the lower of ideal and ceiling); ratio sync / bound: %.2f\n", bound, (n / w) / bound
    }
  }'
}

# memory_case: 3 MB notes under a 16 MB download budget; peak memory stays bounded.
memory_case() {
  echo
  echo "== Memory budget: 3 MB notes, --download-cache-memory-limit 16"
  bench_start_service $TLS_FLAG --seed 12 --notebooks 2 --notes 12 --attachments-per-note 1 --attachment-bytes 3000000 \
    --tags 2 --linked-notebooks 0 --trash 0 --tasks 0
  local db="$BENCH_WORK/memory.db" wall cpu peak status
  bench_new_database "$db"
  read -r wall cpu peak status < <(bench_measure "$BUILD/varnholt" sync --database "$db" --download-cache-memory-limit 16)
  awk -v w="$wall" -v c="$cpu" -v p="$peak" 'BEGIN {
    printf "sync of 12 notes of 3 MB: %.1f s wall, %.1f s CPU, peak memory %.0f MB with a 16 MB download budget\n", w, c, p / 1024
  }'
}

# network_sync RTT_MS: one full sync into a new database through the latency proxy, to the
# running service. Prints "<wall s> <CPU s> <peak KB> <service CPU s> <proxy CPU s> <calls>
# <connections> <download phase s>".
network_sync() {
  local db="$BENCH_WORK/network.db"
  bench_new_database "$db"
  bench_control DELETE /__control/requests >/dev/null
  local wall cpu peak status service_before proxy_before service_cpu proxy_cpu calls connections
  bench_start_proxy "$1"
  service_before=$(bench_service_cpu)
  proxy_before=$(bench_process_cpu "$BENCH_PROXY_PID")
  read -r wall cpu peak status < <(VARNHOLT_SERVICE_URL=$BENCH_PROXY_URL bench_measure "$PROGRAM" sync --database "$db")
  service_cpu=$(awk -v a="$service_before" -v b="$(bench_service_cpu)" 'BEGIN { print b - a }')
  proxy_cpu=$(awk -v a="$proxy_before" -v b="$(bench_process_cpu "$BENCH_PROXY_PID")" 'BEGIN { print b - a }')
  bench_stop_proxy
  # The service sees one client port per connection (the proxy's side of it).
  read -r calls connections < <(bench_control GET /__control/requests | python3 -c '
import json, sys
requests = json.load(sys.stdin)
print(len(requests), len({r["client_port"] for r in requests}))')
  echo "$wall $cpu $peak $service_cpu $proxy_cpu $calls $connections $(download_phase_seconds "$BENCH_WORK/output.txt")"
}

# network_case TITLE RTT_MS SERVICE_OPTIONS...: full syncs through the latency proxy, then
# the compression ceiling of what they stored, each the fastest of NETWORK_REPEAT runs so
# that a busy moment of a shared machine weighs on neither.
network_case() {
  local title=$1 rtt=$2
  shift 2
  echo
  echo "== $title, RTT $rtt ms (the fastest of $NETWORK_REPEAT runs)"
  bench_start_service --tls --seed 13 --notebooks 10 --attachments-per-note 1 --tags 20 \
    --linked-notebooks 0 --trash 0 --tasks 0 "$@"
  local run runs="" ceilings=""
  for run in $(seq "$NETWORK_REPEAT"); do
    runs+="$(network_sync "$rtt")"$'\n'
    ceilings+="$("$BUILD/bench/varnholt_bench_xz_limit" "$BENCH_WORK/network.db" "$CORES")"$'\n'
  done
  local wall cpu peak service_cpu proxy_cpu calls connections phase notes bytes xz_wall xz_cpu
  read -r wall cpu peak service_cpu proxy_cpu calls connections phase < <(sort -g <<<"${runs%$'\n'}" | head -1)
  read -r notes bytes xz_wall xz_cpu < <(sort -g -k3 <<<"${ceilings%$'\n'}" | head -1)
  echo "sync walls:    $(cut -d' ' -f1 <<<"${runs%$'\n'}" | tr '\n' ' ')s; ceiling walls: $(cut -d' ' -f3 <<<"${ceilings%$'\n'}" | tr '\n' ' ')s"
  awk -v n="$notes" -v w="$wall" -v c="$cpu" -v p="$peak" -v xw="$xz_wall" -v xc="$xz_cpu" -v rtt="$rtt" \
    -v workers="$WORKERS" -v service="$service_cpu" -v proxy="$proxy_cpu" -v calls="$calls" -v connections="$connections" \
    -v cores="$CORES" -v phase="$phase" 'BEGIN {
    rate = n / w
    printf "sync:          %d notes in %.1f s, %.1f notes/s; %.1f ms CPU per note (service %.1f ms, proxy %.1f ms apart), peak memory %.0f MB\n",
      n, w, rate, c * 1000 / n, service * 1000 / n, proxy * 1000 / n, p / 1024
    printf "connections:   %d opened for %d calls\n", connections, calls
    # The service works on each call for about its CPU time per call.
    per_call = service / calls
    ideal = workers / (rtt / 1000 + per_call)
    ceiling = n / xw
    bound = ideal < ceiling ? ideal : ceiling
    printf "ideal:         %.1f notes/s for %d workers (RTT %d ms + %.1f ms of the service per call); ratio sync / ideal %.2f\n",
      ideal, workers, rtt, per_call * 1000, rate / ideal
    printf "xz ceiling:    %.1f notes/s on %d cores (%.1f ms CPU per note); the lower of the two: %.1f notes/s; ratio sync / lower %.2f\n",
      ceiling, cores, xc * 1000 / n, bound, rate / bound
    if (phase > 0) {
      printf "downloads:     %.1f s from the first call to the last note stored (%.1f s of calls before them), %.1f notes/s; ratio / lower %.2f\n",
        phase, w - phase, n / phase, (n / phase) / bound
    }
  }'
}

# The seconds between the log's "Downloading N note(s)..." and "Updated or added notes"
# lines in `log`: the download phase alone, without the sequential calls before it (the
# login check, the sync state, the chunks), which no number of workers shortens.
download_phase_seconds() {
  awk -F' [|] ' '
    function seconds(stamp,   part) { split(substr(stamp, 12), part, /[:,]/); return part[1] * 3600 + part[2] * 60 + part[3] + part[4] / 1000 }
    /\| Downloading [0-9]+ note\(s\)\.\.\./ { start = seconds($1) }
    /\| Updated or added notes: / { end = seconds($1) }
    END { if (start == "" || end == "") print 0; else print (end < start ? end + 86400 : end) - start }' "$1"
}

network_cases() {
  local rtt
  for rtt in $NETWORK_RTTS; do
    [ "$NETWORK_SMALL_NOTES" = 0 ] || network_case "$NETWORK_SMALL_NOTES notes of 20 kB" "$rtt" --notes "$NETWORK_SMALL_NOTES" --attachment-bytes 20000
  done
  for rtt in $NETWORK_RTTS; do
    [ "$NETWORK_LARGE_NOTES" = 0 ] || network_case "$NETWORK_LARGE_NOTES notes of 300 kB" "$rtt" --notes "$NETWORK_LARGE_NOTES" --attachment-bytes 300000
  done
}

if [ "${NETWORK_ONLY:-0}" != 1 ]; then
  echo
  echo "== One call (checkVersion), 300 calls"
  call_case "plain HTTP"
  call_case "TLS" --tls
  sync_case "$SMALL_NOTES notes of 20 kB" 0 --notes "$SMALL_NOTES" --attachment-bytes 20000
  sync_case "$LARGE_NOTES notes of 1 MB" 0 --notes "$LARGE_NOTES" --attachment-bytes 1000000
  sync_case "$SMALL_NOTES notes of 20 kB, every reply $LATENCY_MS ms late" "$LATENCY_MS" \
    --notes "$SMALL_NOTES" --attachment-bytes 20000
  sync_case "$TINY_NOTES notes of 2 kB, every reply $LATENCY_MS ms late (compression is no limit)" "$LATENCY_MS" \
    --notes "$TINY_NOTES" --attachment-bytes 2000
  memory_case
fi
network_cases
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
