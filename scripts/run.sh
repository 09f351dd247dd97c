#!/usr/bin/env bash
# Whole set-up and build, then starts Orvane Music.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
# Only the two programs are built (the helper beside the main program): the tests are not.
bash "$root/scripts/configure.sh" orvane-music orvane-music-helper
program="$build/src/app/orvane-music"
if [[ ! -x "$program" ]]; then
  echo "Orvane Music was not built: $program is missing." >&2
  exit 1
fi
exec "$program" "$@"
