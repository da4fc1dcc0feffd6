#!/usr/bin/env bash
# Start-up time of `varnholt --help`: mean and worst of N runs, in milliseconds.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-50}
bin="$build/varnholt"
[ -x "$bin" ] || { echo "build $bin first (make build)" >&2; exit 1; }
"$bin" --help > /dev/null  # warm the page cache
total=0
worst=0
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$bin" --help > /dev/null
  elapsed=$(( $(date +%s%N) - start ))
  total=$(( total + elapsed ))
  (( elapsed > worst )) && worst=$elapsed
done
awk -v t="$total" -v n="$runs" -v w="$worst" \
  'BEGIN { printf "varnholt --help: mean %.2f ms, worst %.2f ms over %d runs\n", t / n / 1e6, w / 1e6, n }'
