# Shared by the export benchmarks; sourced, not run.
#
# bench_build_tree TARGET...: sets BUILD_DIR and BUILD_TYPE. A BUILD_DIR given by the
# caller is used as it is, never configured or built here. Without one, the benchmarks'
# own Release tree build-bench is configured and the targets are built in it.
bench_build_tree() {
  if [ -z "${BUILD_DIR:-}" ]; then
    BUILD_DIR=$ROOT/build-bench
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j2 --target "$@" >/dev/null
  fi
  BUILD_TYPE=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null | cut -d= -f2)
}

# bench_require PROGRAM...: ends the benchmark when a program is missing.
bench_require() {
  local program
  for program in "$@"; do
    if [ ! -x "$program" ]; then
      echo "$program is missing: build it in $BUILD_DIR first" >&2
      exit 1
    fi
  done
}

# measure COMMAND...: runs it under /usr/bin/time and prints "<wall s> <CPU s> <peak RSS KiB>"
# (CPU is user plus system time of the command and everything it waited for).
measure() {
  local times
  times=$(mktemp)
  /usr/bin/time -f "%e %U %S %M" -o "$times" "$@"
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$times"
  rm -f "$times"
}

# machine_line WHEN: the cores and the load average (the machine may be shared).
machine_line() {
  printf 'machine %s: %s cores, load average %s\n' "$1" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
