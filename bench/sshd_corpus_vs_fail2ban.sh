#!/usr/bin/env bash
# The attack corpus (tests/data/sshd_attack_corpus.log, a real Debian 12 sshd's log, scenarios
# in tests/support/sshd_corpus.h): failed attempts per scenario as the "sshd" backend counts
# them (normal and aggressive mode) beside fail2ban-regex with its "sshd" filter in the same
# modes, and the number of real attempts. fail2ban is only the comparison: when it is missing
# and this runs as root, it is installed here (its service neither started nor enabled), never
# by scripts/setup.sh.
#
#   bench/sshd_corpus_vs_fail2ban.sh [build dir] [log]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
log="${2:-$here/../tests/data/sshd_attack_corpus.log}"
bench="$build/bench/sshd_bench"
if [ ! -x "$bench" ]; then
  echo "sshd_corpus_vs_fail2ban: $bench not found; build the project first" >&2
  exit 1
fi

install_fail2ban() {
  command -v fail2ban-regex >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "sshd_corpus_vs_fail2ban: fail2ban-regex is missing; run as root to install it" >&2
    return 1
  fi
  # Installing the package must not start its service: a policy-rc.d that says "not now".
  local policy=/usr/sbin/policy-rc.d own=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own=1
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends fail2ban \
    >/dev/null || status=$?
  [ -n "$own" ] && rm -f "$policy"
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now fail2ban.service >/dev/null 2>&1 || true
  fi
  return "$status"
}

work="$(mktemp -d /tmp/sshd-corpus-vs-fail2ban-XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$bench" --corpus-table="$log" >"$work/ours.tsv"

have_f2b=1
install_fail2ban || have_f2b=
for mode in normal aggressive; do
  : >"$work/f2b-$mode.txt"
  if [ -n "$have_f2b" ]; then
    # One line per failure, naming its address.
    fail2ban-regex -o ip "$log" "sshd[mode=$mode]" >"$work/f2b-$mode.txt" 2>/dev/null || true
  fi
done

awk -F'\t' -v f2bn="$work/f2b-normal.txt" -v f2ba="$work/f2b-aggressive.txt" -v have="$have_f2b" '
  BEGIN {
    while ((getline ip < f2bn) > 0) normal[ip]++
    while ((getline ip < f2ba) > 0) aggressive[ip]++
    printf "%-56s %-15s %6s %7s %7s %7s %7s\n", "scenario", "client", "tries", \
      "ours n", "f2b n", "ours a", "f2b a"
  }
  {
    n = have ? normal[$1] + 0 : "-"; a = have ? aggressive[$1] + 0 : "-"
    printf "%-56s %-15s %6s %7s %7s %7s %7s\n", $6, $1, $2 "/" $3, $4, n, $5, a
    on += $4; oa += $5; fn += normal[$1]; fa += aggressive[$1]
    if (have && normal[$1] > 0 && $4 == 0) missed_n++
    if (have && aggressive[$1] > 0 && $5 == 0) missed_a++
  }
  END {
    printf "%-56s %-15s %6s %7d %7s %7d %7s\n", "total", "", "", on, have ? fn : "-", oa, \
      have ? fa : "-"
    if (have) {
      printf "scenarios fail2ban counts and we miss: normal %d, aggressive %d\n", missed_n, \
        missed_a
    } else {
      print "fail2ban-regex is not available: only our counts are shown"
    }
  }' "$work/ours.tsv"
