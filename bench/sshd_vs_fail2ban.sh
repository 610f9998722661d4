#!/usr/bin/env bash
# SSH daemon log lines per second: our pipeline (sshd_bench: sshd backend -> logon parser ->
# login auditor) beside fail2ban-regex with its "sshd" filter, on the same generated
# 1,000,000-line auth.log in the same run. fail2ban-regex only reads the file; no fail2ban
# service is started. Without fail2ban-regex only our rate is printed.
#
#   bench/sshd_vs_fail2ban.sh [build dir] [lines]     (default: build, 1000000)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
lines="${2:-1000000}"
bench="$build/bench/sshd_bench"
if [ ! -x "$bench" ]; then
  echo "sshd_vs_fail2ban: $bench not found; build the project first (ninja -C $build sshd_bench)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/sshd-vs-fail2ban-XXXXXX)"
trap 'rm -rf "$work"' EXIT
log="$work/auth.log"

"$bench" --write-log="$log" --lines="$lines"
echo "log: $lines lines, $(stat -c %s "$log") bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

"$bench" --sshd-log="$log" --benchmark_out="$work/ours.csv" --benchmark_out_format=csv \
  >"$work/ours.txt" 2>&1 || { cat "$work/ours.txt" >&2; exit 1; }
ours="$(awk -F, '
  /^name,/ { for (i = 1; i <= NF; i++) if ($i == "items_per_second") col = i; next }
  col && /BM_SshdLogPipeline/ { printf "%.0f", $col; exit }' "$work/ours.csv")"
if [ -z "$ours" ]; then
  cat "$work/ours.txt" >&2
  echo "sshd_vs_fail2ban: the benchmark gave no rate" >&2
  exit 1
fi

if ! command -v fail2ban-regex >/dev/null 2>&1; then
  printf '%-28s %14s lines/s\n' "corvane sshd pipeline" "$ours"
  echo "fail2ban-regex is not installed (Debian package fail2ban; installing it also enables"
  echo "its service, so this script does not do it): only our rate is shown."
  exit 0
fi

start="$(date +%s.%N)"
fail2ban-regex "$log" sshd >"$work/f2b.txt" 2>&1 || { cat "$work/f2b.txt" >&2; exit 1; }
end="$(date +%s.%N)"
# "[processed in 26.93 sec]" is its own figure; the wall time includes its start-up.
processed="$(sed -n 's/.*\[processed in \([0-9.]*\) sec\].*/\1/p' "$work/f2b.txt" | head -n1)"
wall="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
secs="${processed:-$wall}"
theirs="$(awk -v n="$lines" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"
matched="$(sed -n 's/^Lines: .*, \([0-9]*\) matched.*/\1/p' "$work/f2b.txt" | head -n1)"

printf '%-28s %14s lines/s\n' "corvane sshd pipeline" "$ours"
printf '%-28s %14s lines/s   (%s s processing, %s s wall, %s lines matched)\n' \
  "fail2ban-regex sshd" "$theirs" "$secs" "$wall" "${matched:-?}"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.1fx (target: at least 100x)\n", a / b }'
