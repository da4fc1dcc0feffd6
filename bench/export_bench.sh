#!/usr/bin/env bash
# Export throughput: `varnholt export` of a database of NOTES notes carrying ATTACHMENT_MB
# of incompressible attachments, against the machine's limit for the same work measured in
# the same run: decompressing the stored records with `xz -dc`, then base64-encoding the
# result in lines of 120. Both sides are single-threaded and write their output to disk.
# Prints MB/s (decompressed record bytes per second) of both and their ratio.
#
# Environment: BUILD_DIR (default build-bench, a Release tree), WORK_DIR (default
# /tmp/varnholt-export-bench; the generated database is kept there between runs),
# NOTES (2000), ATTACHMENT_MB (320), NOTEBOOKS (10), MODE ("" or "--single-notes").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK_DIR=${WORK_DIR:-/tmp/varnholt-export-bench}
NOTES=${NOTES:-2000}
ATTACHMENT_MB=${ATTACHMENT_MB:-320}
NOTEBOOKS=${NOTEBOOKS:-10}
MODE=${MODE:-}

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target varnholt export_bench_db >/dev/null

mkdir -p "$WORK_DIR"
DB="$WORK_DIR/bench-$NOTES-$ATTACHMENT_MB-$NOTEBOOKS.db"
if [ ! -f "$DB" ]; then
  echo "Generating $DB (compression at xz preset 6 takes a while)..."
  rm -f "$DB.tmp"
  "$BUILD_DIR/bench/export_bench_db" "$DB.tmp" "$NOTES" "$ATTACHMENT_MB" "$NOTEBOOKS"
  mv "$DB.tmp" "$DB"
fi

# Runs a command under /usr/bin/time; prints "<wall seconds> <cpu seconds>".
measure() {
  local times="$WORK_DIR/times"
  /usr/bin/time -f "%e %U %S" -o "$times" "$@"
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$times"
}

BLOBS="$WORK_DIR/blobs"
OUT="$WORK_DIR/out"
rm -rf "$BLOBS" "$OUT" "$WORK_DIR/records.bin" "$WORK_DIR/records.b64"
mkdir -p "$BLOBS"
sqlite3 "$DB" "SELECT writefile('$BLOBS/' || printf('%06d', rowid) || '.xz', raw_note) FROM notes WHERE raw_note IS NOT NULL" >/dev/null
cat "$BLOBS"/*.xz >/dev/null  # warm the page cache for both sides

# The limit: the stored records decompressed, then encoded.
XZ_TIMES=$(measure bash -c "cat '$BLOBS'/*.xz | xz -dc >'$WORK_DIR/records.bin'")
B64_TIMES=$(measure bash -c "base64 -w 120 '$WORK_DIR/records.bin' >'$WORK_DIR/records.b64'")
RECORD_BYTES=$(stat -c %s "$WORK_DIR/records.bin")
rm -f "$WORK_DIR/records.bin" "$WORK_DIR/records.b64"

# The export itself.
EXPORT_TIMES=$(measure "$BUILD_DIR/varnholt" -q export -d "$DB" --no-export-date $MODE "$OUT")
ENEX_BYTES=$(du -sb "$OUT" | cut -f1)
ENEX_FILES=$(find "$OUT" -name '*.enex' | wc -l)
rm -rf "$BLOBS" "$OUT" "$WORK_DIR/times"

# On a shared machine the wall-clock figures wander; the CPU-time figures less so.
awk -v notes="$NOTES" -v att="$ATTACHMENT_MB" -v rec="$RECORD_BYTES" -v enex="$ENEX_BYTES" -v files="$ENEX_FILES" \
    -v xz="$XZ_TIMES" -v b64="$B64_TIMES" -v ex="$EXPORT_TIMES" 'BEGIN {
  split(xz, x, " "); split(b64, b, " "); split(ex, e, " ")
  mb = rec / 1e6
  limit_wall = mb / (x[1] + b[1]); limit_cpu = mb / (x[2] + b[2])
  export_wall = mb / e[1]; export_cpu = mb / e[2]
  printf "database: %d notes, %d MiB of attachments, %.1f MB of decompressed records\n", notes, att, mb
  printf "limit:  xz -dc %.2f s + base64 %.2f s wall = %.1f MB/s; %.2f s CPU = %.1f MB/s\n", x[1], b[1], limit_wall, x[2] + b[2], limit_cpu
  printf "export: %.2f s wall = %.1f MB/s; %.2f s CPU = %.1f MB/s (%d ENEX files, %.1f MB written)\n", e[1], export_wall, e[2], export_cpu, files, enex / 1e6
  printf "ratio:  %.2f of the limit by wall clock, %.2f by CPU time (target 0.70)\n", export_wall / limit_wall, export_cpu / limit_cpu
}'
