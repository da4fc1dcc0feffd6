#!/usr/bin/env bash
# Time and peak memory of `manage check` and `manage list --all` over generated
# databases of 5,000 and 20,000 notes. Peak memory should not grow with the note count:
# the ratio printed at the end should stay near 1.
#   bench/storage_bench.sh [build dir]   (a Release or RelWithDebInfo build gives real figures)
set -euo pipefail

BUILD=${1:-build}
SIZES=(5000 20000)
cmake --build "$BUILD" -j2 --target varnholt varnholt_bench_make_db >/dev/null
BUILD_TYPE=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$BUILD/CMakeCache.txt" | cut -d= -f2)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one command under /usr/bin/time -v; prints "<wall seconds> <CPU seconds> <peak KB>".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/output.txt" || {
    echo "command failed: $*" >&2
    tail -5 "$work/output.txt" >&2
    exit 1
  }
  local elapsed cpu peak
  elapsed=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}' |
    awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  peak=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  cpu=$(awk -F': ' '/User time|System time/ { sum += $2 } END { printf "%.2f", sum }' "$work/time.txt")
  echo "$elapsed $cpu $peak"
}

declare -A PEAK
echo "Build: $BUILD ($BUILD_TYPE)"
printf '%-8s %-20s %10s %10s %14s\n' notes command "wall (s)" "CPU (s)" "peak RSS (KB)"
for n in "${SIZES[@]}"; do
  db="$work/bench_$n.db"
  "$BUILD/bench/varnholt_bench_make_db" "$db" "$n" >/dev/null
  size_mb=$(du -m "$db" | cut -f1)
  for command in check list; do
    args=(manage check)
    [ "$command" = list ] && args=(manage list --all)
    read -r seconds cpu peak < <(measure "$BUILD/varnholt" "${args[@]}" -d "$db")
    PEAK[$command-$n]=$peak
    printf '%-8s %-20s %10s %10s %14s\n' "$n" "${args[*]}" "$seconds" "$cpu" "$peak"
  done
  echo "         (database file: ${size_mb} MB)"
done

small=${SIZES[0]}
large=${SIZES[1]}
for command in check list; do
  awk -v c="$command" -v a="${PEAK[$command-$small]}" -v b="${PEAK[$command-$large]}" -v s="$small" -v l="$large" \
    'BEGIN { printf "peak memory ratio %s (%d / %d notes): %.2f\n", c, l, s, b / a }'
done
