#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs every
# fuzz target for the given seconds each (default 60), each in a single process starting from its
# corpus; FUZZ_JOBS targets at a time (default 1).
# Findings land in build-fuzz/findings/<target>/; new inputs stay in build-fuzz/grown/<target>/, so the
# checked-in corpus changes only by hand. Prints each target's executions per second and coverage.
set -euo pipefail

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Only fuzzing needs clang; the normal build and CI replay the corpora with g++.
if ! command -v clang++-14 >/dev/null || ! compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  echo "fuzz.sh: needs clang 14 and its fuzzer runtime: sudo apt-get install -y clang-14 libclang-rt-14-dev" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Every sanitizer report stops the run, except those of fuzz/ubsan.supp (in the libraries we call).
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp"

# Runs one target; prints its line and fails on a finding.
fuzz_target() {
  local target="$1"
  local corpus="fuzz/corpus/$target"
  local grown="build-fuzz/grown/$target"
  local findings="build-fuzz/findings/$target"
  local log="build-fuzz/findings/$target.log"
  local result status=0
  mkdir -p "$grown" "$findings"
  if ./build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$grown" "$corpus" \
       >"$log" 2>&1; then
    result="no finding"
  else
    result="FINDING (see $findings and $log)"
    status=1
  fi
  local last execs cov
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
  execs="$(grep -E 'stat::average_exec_per_sec' "$log" | awk '{print $2}' | tail -n 1)"
  cov="$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")"
  echo "$target: ${execs:-?} exec/s, coverage ${cov:-?}, $result"
  return "$status"
}

status=0
running=0
for corpus in fuzz/corpus/*/; do
  fuzz_target "$(basename "$corpus")" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
