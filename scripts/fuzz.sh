#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a time budget:
#   scripts/fuzz.sh [seconds-per-target] [target...]      default 60 s, every target
# FUZZ_JOBS sets how many targets run at once (default 2). Each target starts from its
# checked-in seeds in tests/fuzz/corpus/<target>/; the inputs it finds are kept in
# build-fuzz/fuzz-corpus/<target>/ for the next run, and an input that crashes, hangs or
# exhausts memory is written to build-fuzz/fuzz-crashes/<target>/. Prints per target the
# executions, the coverage (cov: edges, ft: features) and the crashes; exit status 1 when any
# target crashed (its log is printed), 2 on a usage or build error.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))
jobs=${FUZZ_JOBS:-2}
dir=build-fuzz

scripts/setup.sh
# -O1 with line tables: quick to build, fast enough to fuzz, and stack traces with lines.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=fuzzer -DCORVANE_BUILD_BENCH=OFF >/dev/null
ninja -C "$dir" fuzz_targets >/dev/null || { ninja -C "$dir" fuzz_targets; exit 2; }

# Every tests/fuzz/<name>_fuzz.cpp is a target.
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
for t in "${targets[@]}"; do
  if [ ! -x "$dir/tests/fuzz/${t}_fuzz" ]; then
    echo "fuzz: no target '$t' (see tests/fuzz/CMakeLists.txt)" >&2
    exit 2
  fi
done

results=$dir/fuzz-results
rm -rf "$results"
mkdir -p "$results" "$dir/fuzz-tmp"

run_target() {
  local t=$1
  local corpus=$dir/fuzz-corpus/$t crashes=$dir/fuzz-crashes/$t
  mkdir -p "$corpus" "$crashes"
  # -timeout: an input running longer is a hang; -rss_limit_mb: more is unbounded allocation.
  # The log of each target's own work folder goes to a temporary folder of the build.
  TMPDIR=$PWD/$dir/fuzz-tmp \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "tests/fuzz/corpus/$t" \
    >"$results/$t.log" 2>&1 && echo 0 >"$results/$t.status" || echo $? >"$results/$t.status"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

crashed=0
printf '%-14s %12s %8s %8s %8s\n' target executions cov ft crashes
for t in "${targets[@]}"; do
  log=$results/$t.log
  execs=$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -ao 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  # libFuzzer stops at its first fault (crash, leak, hang, memory limit), exiting non-zero.
  faults=0
  if [ "$(cat "$results/$t.status")" != 0 ]; then faults=1; fi
  printf '%-14s %12s %8s %8s %8s\n' "$t" "${execs:-?}" "$(echo "$cov" | awk '{print $2}')" \
    "$(echo "$cov" | awk '{print $4}')" "$faults"
  if [ "$faults" != 0 ]; then crashed=1; fi
done
for t in "${targets[@]}"; do
  if [ "$(cat "$results/$t.status")" != 0 ]; then
    echo
    echo "=== $t (inputs that failed are in $dir/fuzz-crashes/$t/)"
    grep -av '^#[0-9]' "$results/$t.log" | tail -60
  fi
done
exit "$crashed"
