#!/usr/bin/env bash
# Whole set-up and build, then starts Orvane Music.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/configure.sh"
program="$build/src/app/orvane-music"
if [[ ! -x "$program" ]]; then
  echo "Orvane Music was not built: $program is missing." >&2
  exit 1
fi
exec "$program" "$@"
