#!/usr/bin/env bash
# Fresh build time of the whole tree without ccache, the way `make test` and .ci/run
# build it: wall-clock and CPU seconds of each step into new build directories.
# The CPU figure (user + system of every process waited for) hardly depends on other
# load; on an idle machine the wall time of a step is about CPU / jobs plus its serial parts.
#
# Usage: bench/build_time_bench.sh [source_dir] [jobs]   (default: this tree, nproc)
# Steps (each also by itself with BENCH_STEPS, e.g. BENCH_STEPS="build sanitize-build"):
#   build            `make build`: configure and build programs, tests and benchmarks
#   test             `make test` after it: the whole suite
#   sanitize-build   the unit tests and their libraries under the sanitizers
#   sanitize-test    the unit tests under the sanitizers
# BENCH_FILE_TIMES=N also lists the N compiler and linker runs that took the most CPU.
# BENCH_LOG_DIR=dir keeps each step's output (with ctest's per-test times) there.
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
jobs=${2:-$(nproc)}
steps=${BENCH_STEPS:-build test sanitize-build sanitize-test}
work=$(mktemp -d /tmp/varnholt-build-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
log_dir=${BENCH_LOG_DIR:-$work/logs}
mkdir -p "$log_dir"
export CCACHE_DISABLE=1

# Every compiler and linker run goes through a wrapper that notes its CPU time.
compile_times=$log_dir/compile_times
: > "$compile_times"
if [ -n "${BENCH_FILE_TIMES:-}" ]; then
  cat > "$work/cxx" <<EOF
#!/bin/sh
out=link
prev=
for arg in "\$@"; do
  [ "\$prev" = "-o" ] && out=\$arg
  prev=\$arg
done
exec /usr/bin/time -a -o "$compile_times" -f "%U %S \$out" $(command -v g++) "\$@"
EOF
  chmod +x "$work/cxx"
  export CXX=$work/cxx
fi

make_vars=(-C "$source_dir" BUILD="$work/build" BUILD_SANITIZE="$work/build-sanitize" JOBS="$jobs")
# The sanitizer build is a target of its own when the Makefile has one.
has_target() { grep -q "^$1:" "$source_dir/Makefile"; }

step_command() {
  case $1 in
    build) echo "make ${make_vars[*]} build" ;;
    test) echo "make ${make_vars[*]} test" ;;
    sanitize-build)
      if has_target build-sanitize; then echo "make ${make_vars[*]} build-sanitize"; fi ;;
    # Without a target of its own for the build, the build and the run are one step.
    sanitize-test) echo "make ${make_vars[*]} test-sanitize" ;;
  esac
}

total_wall=0
total_cpu=0
for step in $steps; do
  command=$(step_command "$step")
  if [ -z "$command" ]; then
    echo "$step: part of sanitize-test in this tree"
    continue
  fi
  status=0
  /usr/bin/time -f "%e %U %S" -o "$work/time.$step" bash -c "$command" > "$log_dir/$step.log" 2>&1 ||
    status=$?
  read -r wall user sys < <(tail -n1 "$work/time.$step")
  tests=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec/\1/p' "$log_dir/$step.log" | tail -n1)
  summary=$(grep -E '^[0-9]+% tests passed' "$log_dir/$step.log" | tail -n1 || true)
  awk -v n="$step" -v w="$wall" -v u="$user" -v s="$sys" -v t="${tests:-}" -v r="$summary" \
    'BEGIN { printf "%-15s %6.0f s wall (%5.1f min), %6.0f s CPU", n, w, w / 60, u + s
             if (t != "") printf ", tests %.0f s wall (%s)", t, r
             printf "\n" }'
  total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN { print a + b }')
  total_cpu=$(awk -v a="$total_cpu" -v u="$user" -v s="$sys" 'BEGIN { print a + u + s }')
  if [ "$status" -ne 0 ]; then
    echo "$step failed (status $status); its output: $log_dir/$step.log" >&2
    exit "$status"
  fi
done
awk -v w="$total_wall" -v c="$total_cpu" -v j="$jobs" \
  'BEGIN { printf "%-15s %6.0f s wall (%5.1f min), %6.0f s CPU, with -j%d\n", "total", w, w / 60, c, j }'
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -n "${BENCH_FILE_TIMES:-}" ]; then
  echo "costliest compiler and linker runs (CPU s, output):"
  awk 'NF == 3 { printf "%7.1f %s\n", $1 + $2, $3 }' "$compile_times" | sort -rn | head -n "$BENCH_FILE_TIMES"
fi
