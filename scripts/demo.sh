#!/usr/bin/env bash
# Runs the command line from the build tree and shows what it offers.
set -euo pipefail
build=${1:-build}
"$build/varnholt" --version
"$build/varnholt" --help
