#!/usr/bin/env bash
# Peak memory and wall time of `varnholt sync` when the service answers the note
# downloads with hostile replies, next to a normal run: crafted string and list lengths
# of 2^31-1, random bytes and an HTML page should stay within 100 MB of the normal run,
# an endless body within the reply cap (256 MiB); a reply of 2 bytes per second ends at
# the speed floor. Each hostile reply must cause one clear error; the downloader retries
# the note, so a run whose faults run out before its retries still completes (exit 0).
# Then the amplifications, each within 200 MB of its normal run and ending with the
# error of its bound: a 4 MB sync chunk and a 2 MB note reply of empty records (a
# byte each on the wire, hundreds in memory), and stored records: one of 892 bytes whose
# lists would take gigabytes, and an xz stream of a few hundred kilobytes that
# decompresses to 4 GiB, read by `manage check` and by `export`.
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

# amplification_case TITLE WHAT COMMAND...: a row for a run that must end with `what`.
amplification_case() {
  local title=$1 what=$2
  shift 2
  local wall cpu peak status message
  read -r wall cpu peak status < <(BENCH_MAY_FAIL=1 bench_measure "$@")
  message=$(grep -m1 -oE "$what" "$work/output.txt" || echo "MISSING: $what")
  awk -v t="$title" -v p="$peak" -v n="${normal_peak:-0}" -v s="$status" -v m="$message" 'BEGIN {
    printf "%-34s %8.1f MB %+8.1f MB  exit %d  %s\n", t, p / 1024, (p - n) / 1024, s, m
  }'
}

# A sync with `kind` armed on `operation` for every call, against its normal run.
sync_amplification() {
  local title=$1 operation=$2 kib=$3 what=$4 db="$work/amplified.db"
  rm -f "$db"
  "$BUILD/varnholt" -q init-db --database "$db" --token "$token"
  bench_control DELETE /__control/faults >/dev/null
  local peak
  read -r _ _ peak _ < <(bench_measure "$BUILD/varnholt" sync --database "$db")
  normal_peak=$peak
  rm -f "$db"
  "$BUILD/varnholt" -q init-db --database "$db" --token "$token"
  bench_control POST /__control/faults \
    "{\"kind\": \"empty_records\", \"operation\": \"$operation\", \"count\": -1, \"reply_kib\": $kib}" >/dev/null
  amplification_case "$title" "$what" "$BUILD/varnholt" -v sync --database "$db"
  bench_control DELETE /__control/faults >/dev/null
}

# Replaces the stored record of one note of a copy of `source` by the bytes python
# prints for `kind`.
craft_database() {
  local source=$1 target=$2 kind=$3
  cp "$source" "$target"
  python3 - "$target" "$kind" <<'PYTHON'
import lzma, sqlite3, struct, sys
path, kind = sys.argv[1], sys.argv[2]
if kind == "lists":
    # A note whose resources list holds ten million empty structs: ten megabytes of zero
    # bytes, which xz keeps in under a kilobyte.
    count = 10_000_000
    body = b"\x0f\x00\x0d\x0c" + struct.pack(">i", count) + bytes(count) + b"\x00"
    blob = lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=9)
else:
    compressor = lzma.LZMACompressor(format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=0)
    zeros = bytes(1 << 24)
    blob = b"".join(compressor.compress(zeros) for _ in range(256)) + compressor.flush()
db = sqlite3.connect(path)
db.execute("UPDATE notes SET raw_note = ? WHERE guid = (SELECT MIN(guid) FROM notes)", (blob,))
db.commit()
print(f"{kind}: {len(blob)} bytes stored", file=sys.stderr)
PYTHON
}

echo
echo "Amplifications (peak beside the normal run of the same command):"
sync_amplification "sync: 4 MB chunk of empty notes" getFilteredSyncChunk 4096 "elements taking more than [0-9]+ MB of memory"
sync_amplification "sync: 2 MB note of empty resources" getNote 2048 "elements taking more than [0-9]+ MB of memory"
normal_db="$work/normal.db"
rm -f "$normal_db"
"$BUILD/varnholt" -q init-db --database "$normal_db" --token "$token"
"$BUILD/varnholt" -q sync --database "$normal_db"
for kind in lists bomb; do
  craft_database "$normal_db" "$work/$kind.db" "$kind"
  if [ "$kind" = lists ]; then what="elements taking more than [0-9]+ MB of memory"; else what="it declares [0-9]+ bytes"; fi
  read -r _ _ normal_peak _ < <(bench_measure "$BUILD/varnholt" manage check --database "$normal_db")
  amplification_case "manage check: stored $kind" "$what" "$BUILD/varnholt" -v manage check --database "$work/$kind.db"
  rm -rf "$work/out"
  read -r _ _ normal_peak _ < <(bench_measure "$BUILD/varnholt" export --database "$normal_db" "$work/out")
  rm -rf "$work/out"
  amplification_case "export: stored $kind" "$what" "$BUILD/varnholt" -v export --database "$work/$kind.db" "$work/out"
done
