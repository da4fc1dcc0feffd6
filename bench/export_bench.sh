#!/usr/bin/env bash
# Export throughput and memory: `varnholt export` of a database of NOTES notes carrying
# ATTACHMENT_MB of incompressible attachments in NOTEBOOKS notebooks, against the machine's
# one-core limit for the same work measured in the same run: decompressing the stored
# records with `xz -dc`, then base64-encoding the result in lines of 120, both writing to
# disk. The export decodes and formats on every core. Prints MB/s (decompressed record
# bytes per second) of both by wall clock and by CPU time, their ratios, the cores the
# export kept busy, its peak memory and the load average: on a shared machine the CPU-time
# figures hold steadier than the wall-clock ones.
#
#   bench/export_bench.sh [build dir]   (needs varnholt and export_bench_db built there;
#                                        the tree is used as it is)
#
# Environment: WORK_DIR (default /tmp/varnholt-export-bench; the generated database is
# kept there between runs), NOTES (2000), ATTACHMENT_MB (320), NOTEBOOKS (10), MODE (""
# or "--single-notes").
# One notebook of 1,000 notes of 1 MB: NOTES=1000 ATTACHMENT_MB=1000 NOTEBOOKS=1.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt bench/export_bench_db
WORK_DIR=${WORK_DIR:-/tmp/varnholt-export-bench}
NOTES=${NOTES:-2000}
ATTACHMENT_MB=${ATTACHMENT_MB:-320}
NOTEBOOKS=${NOTEBOOKS:-10}
MODE=${MODE:-}

VARNHOLT=$BUILD/varnholt

mkdir -p "$WORK_DIR"
DB="$WORK_DIR/bench-$NOTES-$ATTACHMENT_MB-$NOTEBOOKS.db"
if [ ! -f "$DB" ]; then
  echo "Generating $DB (compression at xz preset 6 takes a while)..."
  rm -f "$DB.tmp"
  "$BUILD/bench/export_bench_db" "$DB.tmp" "$NOTES" "$ATTACHMENT_MB" "$NOTEBOOKS"
  mv "$DB.tmp" "$DB"
fi

BLOBS="$WORK_DIR/blobs"
OUT="$WORK_DIR/out"
rm -rf "$BLOBS" "$OUT" "$WORK_DIR/records.bin" "$WORK_DIR/records.b64"
mkdir -p "$BLOBS"
sqlite3 "$DB" "SELECT writefile('$BLOBS/' || printf('%06d', rowid) || '.xz', raw_note) FROM notes WHERE raw_note IS NOT NULL" >/dev/null
cat "$BLOBS"/*.xz "$DB" >/dev/null  # warm the page cache for both sides

bench_describe
# The limit: the stored records decompressed, then encoded, one core each.
XZ_TIMES=$(bench_measure bash -c "cat '$BLOBS'/*.xz | xz -dc >'$WORK_DIR/records.bin'")
B64_TIMES=$(bench_measure bash -c "base64 -w 120 '$WORK_DIR/records.bin' >'$WORK_DIR/records.b64'")
RECORD_BYTES=$(stat -c %s "$WORK_DIR/records.bin")
rm -f "$WORK_DIR/records.bin" "$WORK_DIR/records.b64"

# The export itself.
EXPORT_TIMES=$(bench_measure "$VARNHOLT" -q export -d "$DB" --no-export-date $MODE "$OUT")
ENEX_BYTES=$(du -sb "$OUT" | cut -f1)
ENEX_FILES=$(find "$OUT" -name '*.enex' | wc -l)
rm -rf "$BLOBS" "$OUT"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v notes="$NOTES" -v att="$ATTACHMENT_MB" -v books="$NOTEBOOKS" -v rec="$RECORD_BYTES" -v enex="$ENEX_BYTES" \
    -v files="$ENEX_FILES" -v xz="$XZ_TIMES" -v b64="$B64_TIMES" -v ex="$EXPORT_TIMES" 'BEGIN {
  split(xz, x, " "); split(b64, b, " "); split(ex, e, " ")
  mb = rec / 1e6
  limit_wall = mb / (x[1] + b[1]); limit_cpu = mb / (x[2] + b[2])
  export_wall = mb / e[1]; export_cpu = mb / e[2]
  printf "database: %d notes in %d notebooks, %d MiB of attachments, %.1f MB of decompressed records\n", notes, books, att, mb
  printf "limit:  xz -dc %.2f s + base64 %.2f s wall = %.1f MB/s; %.2f s CPU = %.1f MB/s (one core)\n", x[1], b[1], limit_wall, x[2] + b[2], limit_cpu
  printf "export: %.2f s wall = %.1f MB/s; %.2f s CPU = %.1f MB/s; %.2f cores busy; peak RSS %.1f MB (%d ENEX files, %.1f MB written)\n", e[1], export_wall, e[2], export_cpu, e[2] / e[1], e[3] / 1024, files, enex / 1e6
  printf "ratio:  %.2f of the one-core limit by wall clock (target 1.8 on two cores), %.2f by CPU time\n", export_wall / limit_wall, export_cpu / limit_cpu
}'
