#!/usr/bin/env bash
# Fresh build time of the whole tree (program, tests, benchmarks) without ccache:
# configure and build into a new directory and print wall-clock and CPU seconds.
# The CPU figure (user + system of every compiler) hardly depends on other load.
# Usage: bench/build_time_bench.sh [source_dir] [jobs]   (default: this tree, nproc)
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
jobs=${2:-$(nproc)}
build_dir=$(mktemp -d /tmp/varnholt-build-bench.XXXXXX)
trap 'rm -rf "$build_dir"' EXIT
export CCACHE_DISABLE=1
times=$build_dir/times
/usr/bin/time -f "%e %U %S" -o "$times" bash -c \
  "cmake -S '$source_dir' -B '$build_dir' -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null &&
   cmake --build '$build_dir' -j$jobs > /dev/null"
read -r wall user sys < "$times"
awk -v w="$wall" -v u="$user" -v s="$sys" -v j="$jobs" \
  'BEGIN { printf "fresh build with -j%d: %.0f s wall, %.0f s CPU (%.1f min wall)\n", j, w, u + s, w / 60 }'
