#!/usr/bin/env bash
# Installs the dependencies, then configures and builds into build/ (or $ORVANE_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja ${ORVANE_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"
