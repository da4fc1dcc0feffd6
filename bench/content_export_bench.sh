#!/usr/bin/env bash
# Throughput of the side exporters: `varnholt export` with --separate-attachments
# --export-md --export-html over the database of bench/export_bench.sh (same generator,
# same parameters, the same cached file), next to a plain ENEX export of it, in notes per
# second by wall clock and by CPU time, with peak memory and the load average (on a shared
# machine the CPU-time figures hold steadier); then the same all-format export again in
# only-modified mode over its own output, and the HTML-to-Markdown conversion alone per
# MB of note content.
#
#   bench/content_export_bench.sh [build dir]   (needs varnholt, export_bench_db and
#                                                html_to_markdown_bench built there; the
#                                                tree is used as it is)
#
# Environment: DB_DIR (default /tmp/varnholt-export-bench, where the ENEX benchmark
# keeps its database), WORK_DIR (default /tmp/varnholt-content-bench, the
# export output), NOTES (2000), ATTACHMENT_MB (320), NOTEBOOKS (10), MD_MB (16, the note
# content for the conversion alone).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt bench/export_bench_db bench/html_to_markdown_bench
DB_DIR=${DB_DIR:-/tmp/varnholt-export-bench}
WORK_DIR=${WORK_DIR:-/tmp/varnholt-content-bench}
NOTES=${NOTES:-2000}
ATTACHMENT_MB=${ATTACHMENT_MB:-320}
NOTEBOOKS=${NOTEBOOKS:-10}
MD_MB=${MD_MB:-16}

VARNHOLT=$BUILD/varnholt

mkdir -p "$DB_DIR" "$WORK_DIR"
DB="$DB_DIR/bench-$NOTES-$ATTACHMENT_MB-$NOTEBOOKS.db"
if [ ! -f "$DB" ]; then
  echo "Generating $DB (compression at xz preset 6 takes a while)..."
  TMP_DB="$DB.content-$$.tmp"
  "$BUILD/bench/export_bench_db" "$TMP_DB" "$NOTES" "$ATTACHMENT_MB" "$NOTEBOOKS"
  mv "$TMP_DB" "$DB"
fi
cat "$DB" >/dev/null  # warm the page cache for every run

OUT="$WORK_DIR/out"
clean() { rm -rf "$OUT" "${OUT}_md" "${OUT}_html"; }
ALL_FORMATS=(--separate-attachments --export-md --export-html)

bench_describe
clean
ENEX_TIMES=$(bench_measure "$VARNHOLT" -q export -d "$DB" --no-export-date "$OUT")
clean
ALL_TIMES=$(bench_measure "$VARNHOLT" -q export -d "$DB" --no-export-date "${ALL_FORMATS[@]}" "$OUT")
WRITTEN=$(du -scb "$OUT" "${OUT}_md" "${OUT}_html" | tail -1 | cut -f1)
PAGES=$(find "${OUT}_md/Notebooks" "${OUT}_html/Notebooks" -type f | wc -l)
clean
FIRST_TIMES=$(bench_measure "$VARNHOLT" -q export -d "$DB" --no-export-date --only-modified "${ALL_FORMATS[@]}" "$OUT")
AGAIN_TIMES=$(bench_measure "$VARNHOLT" -q export -d "$DB" --no-export-date --only-modified "${ALL_FORMATS[@]}" "$OUT")
clean
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# One line per run: "<name>|<wall s> <CPU s> <peak KiB>".
{
  echo "ENEX only|$ENEX_TIMES"
  echo "ENEX + attachments + Markdown + HTML|$ALL_TIMES"
  echo "the same, only-modified, first run|$FIRST_TIMES"
  echo "the same, only-modified, unchanged rerun|$AGAIN_TIMES"
} | awk -F'|' -v notes="$NOTES" -v att="$ATTACHMENT_MB" -v written="$WRITTEN" -v pages="$PAGES" '
NR == 1 { printf "database: %d notes, %d MiB of attachments\n", notes, att }
{
  split($2, t, " ")
  printf "%-42s %6.2f s wall = %5.0f notes/s; %6.2f s CPU = %5.0f notes/s; %.2f cores; peak RSS %.1f MB\n",
         $1 ":", t[1], notes / t[1], t[2], notes / t[2], t[2] / t[1], t[3] / 1024
  wall[NR] = t[1]; cpu[NR] = t[2]
}
END {
  printf "all formats against ENEX only: %.2f by wall clock, %.2f by CPU time (%d pages, %.1f MB written)\n",
         wall[2] / wall[1], cpu[2] / cpu[1], pages, written / 1e6
}'
"$BUILD/bench/html_to_markdown_bench" "$MD_MB"
