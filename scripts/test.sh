#!/usr/bin/env bash
# Whole set-up, build, then every test in parallel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/configure.sh"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
