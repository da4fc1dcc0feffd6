#!/usr/bin/env bash
# Throughput of the side exporters: `varnholt export` with --separate-attachments
# --export-md --export-html over the database of bench/export_bench.sh (same generator,
# same parameters, the same cached file), next to a plain ENEX export of it, in notes per
# second; then the HTML-to-Markdown conversion alone per MB of note content.
#
# Environment: BUILD_DIR (default build-bench, a Release tree), DB_DIR (default
# /tmp/varnholt-export-bench, where the ENEX benchmark keeps its database), WORK_DIR
# (default /tmp/varnholt-content-bench, the export output), NOTES (2000), ATTACHMENT_MB
# (320), NOTEBOOKS (10), MD_MB (16, the note content for the conversion alone).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DB_DIR=${DB_DIR:-/tmp/varnholt-export-bench}
WORK_DIR=${WORK_DIR:-/tmp/varnholt-content-bench}
NOTES=${NOTES:-2000}
ATTACHMENT_MB=${ATTACHMENT_MB:-320}
NOTEBOOKS=${NOTEBOOKS:-10}
MD_MB=${MD_MB:-16}

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target varnholt export_bench_db html_to_markdown_bench >/dev/null

mkdir -p "$DB_DIR" "$WORK_DIR"
DB="$DB_DIR/bench-$NOTES-$ATTACHMENT_MB-$NOTEBOOKS.db"
if [ ! -f "$DB" ]; then
  echo "Generating $DB (compression at xz preset 6 takes a while)..."
  TMP_DB="$DB.content-$$.tmp"
  "$BUILD_DIR/bench/export_bench_db" "$TMP_DB" "$NOTES" "$ATTACHMENT_MB" "$NOTEBOOKS"
  mv "$TMP_DB" "$DB"
fi
cat "$DB" >/dev/null  # warm the page cache for every run

now() { date +%s.%N; }
OUT="$WORK_DIR/out"
clean() { rm -rf "$OUT" "${OUT}_md" "${OUT}_html"; }

clean
t0=$(now)
"$BUILD_DIR/varnholt" -q export -d "$DB" --no-export-date "$OUT"
t1=$(now)
clean
t2=$(now)
"$BUILD_DIR/varnholt" -q export -d "$DB" --no-export-date --separate-attachments --export-md --export-html "$OUT"
t3=$(now)
WRITTEN=$(du -scb "$OUT" "${OUT}_md" "${OUT}_html" | tail -1 | cut -f1)
PAGES=$(find "${OUT}_md/Notebooks" "${OUT}_html/Notebooks" -type f | wc -l)
clean

awk -v notes="$NOTES" -v att="$ATTACHMENT_MB" -v written="$WRITTEN" -v pages="$PAGES" \
    -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  enex = t1 - t0; all = t3 - t2
  printf "database: %d notes, %d MiB of attachments\n", notes, att
  printf "ENEX only:                         %.2f s, %.0f notes/s\n", enex, notes / enex
  printf "ENEX + attachments + Markdown + HTML: %.2f s, %.0f notes/s (%d pages, %.1f MB written)\n",
         all, notes / all, pages, written / 1e6
}'
"$BUILD_DIR/bench/html_to_markdown_bench" "$MD_MB"
