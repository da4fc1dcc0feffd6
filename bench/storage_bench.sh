#!/usr/bin/env bash
# Time and peak memory of `manage check` and `manage list --all` over generated
# databases of 5,000 and 20,000 notes. Peak memory should not grow with the note count:
# the memory ratio printed at the end should stay near 1, while wall clock and CPU time
# should grow no faster than the note count (a ratio near 4).
#   bench/storage_bench.sh [build dir]   (needs varnholt and varnholt_bench_make_db built;
#                                         RelWithDebInfo or Release gives real figures)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt bench/varnholt_bench_make_db
SIZES=(5000 20000)

declare -A PEAK WALL CPU
bench_describe
printf '%-8s %-20s %10s %10s %14s\n' notes command "wall (s)" "CPU (s)" "peak RSS (KB)"
for n in "${SIZES[@]}"; do
  db="$BENCH_WORK/bench_$n.db"
  "$BUILD/bench/varnholt_bench_make_db" "$db" "$n" >/dev/null
  size_mb=$(du -m "$db" | cut -f1)
  for command in check list; do
    args=(manage check)
    [ "$command" = list ] && args=(manage list --all)
    read -r seconds cpu peak _ < <(bench_measure "$BUILD/varnholt" "${args[@]}" -d "$db")
    PEAK[$command-$n]=$peak
    WALL[$command-$n]=$seconds
    CPU[$command-$n]=$cpu
    printf '%-8s %-20s %10s %10s %14s\n' "$n" "${args[*]}" "$seconds" "$cpu" "$peak"
  done
  echo "         (database file: ${size_mb} MB)"
done

small=${SIZES[0]}
large=${SIZES[1]}
for command in check list; do
  awk -v c="$command" -v a="${PEAK[$command-$small]}" -v b="${PEAK[$command-$large]}" \
    -v wa="${WALL[$command-$small]}" -v wb="${WALL[$command-$large]}" \
    -v ca="${CPU[$command-$small]}" -v cb="${CPU[$command-$large]}" -v s="$small" -v l="$large" 'BEGIN {
    printf "%s (%d / %d notes): peak memory ratio %.2f, wall clock ratio %.2f, CPU time ratio %.2f\n",
      c, l, s, b / a, (wa > 0 ? wb / wa : 0), (ca > 0 ? cb / ca : 0)
  }'
done
