#!/usr/bin/env bash
# The in-process logon pipeline (sshd_bench: sshd backend -> logon parser -> login auditor)
# beside a plain awk count of failed passwords per address, on the same generated auth.log,
# both on the same CPU core, in the same run. The pipeline's figure is the time of its check
# passes over the whole log (appended to the followed file in slices); awk's is its wall time
# over the file. Median of the runs.
#
#   bench/sshd_vs_awk.sh [build dir] [lines] [core] [runs]    (default: build, 1000000, 1, 5)
#   BASELINE=/path/to/other/sshd_bench bench/sshd_vs_awk.sh ...   also measures that binary
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
lines="${2:-1000000}"
core="${3:-1}"
runs="${4:-5}"
bench="$build/bench/sshd_bench"
if [ ! -x "$bench" ]; then
  echo "sshd_vs_awk: $bench not found; build the project first (ninja -C $build sshd_bench)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/sshd-vs-awk-XXXXXX)"
trap 'rm -rf "$work"' EXIT
log="$work/auth.log"
"$bench" --write-log="$log" --lines="$lines"
cat "$log" >/dev/null  # in the page cache for everyone
echo "log: $lines lines, $(stat -c %s "$log") bytes; core $core; load average:" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Milliseconds of one pass of the pipeline over the log (this year's dates, or the year before's).
pipeline_ms() {
  local binary="$1" filter="$2"
  taskset -c "$core" "$binary" --sshd-log="$log" --benchmark_filter="$filter" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_SshdLogPipeline/ { gsub(/"/, "", $0); print $3; exit }'
}

awk_ms() {
  local start end
  start=$(date +%s%N)
  taskset -c "$core" awk '/Failed password/ {
      for (i = 1; i <= NF; i++) if ($i == "from") { count[$(i + 1)]++; break }
    } END { for (a in count) n++; print n > "/dev/null" }' "$log"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

declare -A results
for ((r = 0; r < runs; r++)); do
  results[awk]+="$(awk_ms) "
  results[ours]+="$(pipeline_ms "$bench" 'previous_year:0') "
  results[ours_prev]+="$(pipeline_ms "$bench" 'previous_year:1') "
  if [ -n "${BASELINE:-}" ]; then
    results[base]+="$(pipeline_ms "$BASELINE" 'previous_year:0') "
    results[base_prev]+="$(pipeline_ms "$BASELINE" 'previous_year:1') "
  fi
done

report() {
  local name="$1" key="$2" ms
  ms="$(tr ' ' '\n' <<<"${results[$key]}" | grep -v '^$' | median)"
  awk -v n="$name" -v ms="$ms" -v lines="$lines" -v a="$awk" \
    'BEGIN { printf "%-40s %8.0f ms %12.0f lines/s %6.2fx awk\n", n, ms, lines / ms * 1000, a / ms }'
}
awk="$(tr ' ' '\n' <<<"${results[awk]}" | grep -v '^$' | median)"
report "awk per-address count" awk
report "pipeline" ours
report "pipeline, lines of the year before" ours_prev
if [ -n "${BASELINE:-}" ]; then
  report "baseline pipeline" base
  report "baseline pipeline, lines of the year before" base_prev
fi
