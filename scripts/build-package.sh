#!/usr/bin/env bash
# Builds the Debian package: a release tree for the prefix /usr (the programs look for
# their CA bundle and page there) without tests, then CPack. Prints the package's path.
# Usage: build-package.sh [build directory] [jobs]
set -euo pipefail
build=${1:-build-package}
jobs=${2:-$(nproc)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$source_dir" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF >&2
cmake --build "$build" -j"$jobs" >&2
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/package/*.deb
