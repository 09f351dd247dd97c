#!/usr/bin/env bash
# Where a build's compile time goes, read from Ninja's log of that build.
#
#   scripts/build-times.sh [build folder]     (default: build/)
#
# Prints the summed compile time of every object file (seconds, wall time of each compile), by area
# (the program's libraries under src/, the test executables under tests/), then the ten slowest units.
# Measure a clean build with the cache off, so that every unit really compiles:
#
#   rm -rf /tmp/b && CCACHE_DISABLE=1 cmake -S . -B /tmp/b -G Ninja && cmake --build /tmp/b
#   scripts/build-times.sh /tmp/b
#
# A whole CI run as it goes on a two-core machine, from a clean clone (nproc follows the affinity):
#
#   d=$(mktemp -d) && git clone -q . "$d" && cd "$d" && time taskset -c 0,1 bash .ci/run
set -euo pipefail
build=${1:-build}
log="$build/.ninja_log"
[[ -f "$log" ]] || { echo "build-times: no $log (build first)" >&2; exit 1; }

# Ninja appends a line per run of an edge; the last line of each output is the build that counts.
awk -F'\t' '
  NR > 1 && $4 ~ /\.o$/ { ms[$4] = $2 - $1 }
  END {
    for (out in ms) {
      area = out
      if (match(out, /^tests\/CMakeFiles\/[^\/]+\.dir/)) {
        area = substr(out, 18, RLENGTH - 17 - 4)
      } else if (match(out, /^(src|tests)\/.*\/CMakeFiles\//)) {
        area = substr(out, 1, RLENGTH - 12)
      } else {
        area = "other"
      }
      sum[area] += ms[out]; units[area]++
      total += ms[out]; count++
      if (out ~ /^tests\//) tests += ms[out]
      printf "unit\t%.1f\t%s\n", ms[out] / 1000, out
    }
    for (a in sum) printf "area\t%.1f\t%d\t%s\n", sum[a] / 1000, units[a], a
    printf "total\t%.1f\t%d\t%.1f\n", total / 1000, count, tests / 1000
  }' "$log" > "$build/.build-times"

grep '^total' "$build/.build-times" | awk -F'\t' '{
  printf "Compile time summed over %d units: %.1f s (tests: %.1f s, program: %.1f s)\n\n", $3, $2, $4, $2 - $4 }'
printf '%10s %6s  %s\n' seconds units area
grep '^area' "$build/.build-times" | sort -t$'\t' -k2,2 -rn | awk -F'\t' '{ printf "%10s %6s  %s\n", $2, $3, $4 }'
printf '\nTen slowest units:\n'
grep '^unit' "$build/.build-times" | sort -t$'\t' -k2,2 -rn | head -10 | awk -F'\t' '{ printf "%10s  %s\n", $2, $3 }'
rm -f "$build/.build-times"
