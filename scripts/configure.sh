#!/usr/bin/env bash
# Installs the dependencies, then configures and builds into build/ (or $ORVANE_BUILD_DIR).
#   scripts/configure.sh [target...]    builds the named targets only (default: everything)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja ${ORVANE_CMAKE_ARGS:-}
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
