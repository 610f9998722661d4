#!/usr/bin/env bash
# Appends records to the file event log that warden reads (format: README.md, "The file event
# log"), or clears it.
#
#   eventlog-append.sh [-f LOG] failed ADDRESS [USER] [WORKSTATION]   a failed logon (4625)
#   eventlog-append.sh [-f LOG] success ADDRESS [USER] [WORKSTATION]  a successful logon (4624)
#   eventlog-append.sh [-f LOG] raw TYPE EVENTID ACCOUNT [STRING]...  any record
#   eventlog-append.sh [-f LOG] clear                                 clear the log
#
# LOG defaults to eventlog/security.log of the installation in $CORVANE_BIN_DIR (or the current
# directory). Appenders serialise on LOG.lock, so several may run at once.
set -euo pipefail

log="${CORVANE_BIN_DIR:-.}/eventlog/security.log"
if [[ "${1:-}" == "-f" ]]; then
  log="$2"
  shift 2
fi
[[ $# -ge 1 ]] || { sed -n '2,12p' "$0" >&2; exit 2; }

escape() {  # backslash, tab, LF, CR of one field
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//$'\t'/\\t}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  printf '%s' "$s"
}

mkdir -p "$(dirname "$log")"
exec 9>"$log.lock"
flock 9

header_field() {  # value of key=... in the header line, or empty
  head -n 1 "$log" 2>/dev/null | grep '^#corvane-eventlog' | tr ' ' '\n' | sed -n "s/^$1=//p" || true
}
last_number() {  # the highest record number, or 0
  awk -F'\t' 'BEGIN{m=0} /^[0-9]+\t/{if ($1+0 > m) m=$1+0} END{print m}' "$log" 2>/dev/null || echo 0
}

[[ -f "$log" ]] || printf '#corvane-eventlog generation=0 next=1\n' >"$log"

next=$(( $(last_number) + 1 ))
base=$(header_field next)
if [[ -n "$base" && "$base" -gt "$next" ]]; then next=$base; fi

cmd="$1"
shift
case "$cmd" in
  clear)
    gen=$(header_field generation)
    tmp="$log.tmp.$$"
    printf '#corvane-eventlog generation=%s next=%s\n' "$(( ${gen:-0} + 1 ))" "$next" >"$tmp"
    mv -f "$tmp" "$log"
    echo "cleared $log (records go on from $next)"
    exit 0
    ;;
  failed|success)
    [[ $# -ge 1 ]] || { echo "address missing" >&2; exit 2; }
    address="$1" user="${2:-administrator}" station="${3:-ATTACKER-PC}"
    if [[ "$cmd" == failed ]]; then
      type=audit_failure id=4625 n=21 a=19 w=13
    else
      type=audit_success id=4624 n=20 a=18 w=11
    fi
    strings=()
    for ((i = 0; i < n; i++)); do strings+=("-"); done
    strings[5]="$user"
    strings[6]="WORKGROUP"
    strings[$w]="$station"
    strings[$a]="$address"
    account=""
    ;;
  raw)
    [[ $# -ge 3 ]] || { echo "raw TYPE EVENTID ACCOUNT [STRING]..." >&2; exit 2; }
    type="$1" id="$2" account="$3"
    shift 3
    strings=("$@")
    ;;
  *)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac

line="$next"$'\t'"$(date +%s)"$'\t'"$type"$'\t'"Microsoft-Windows-Security-Auditing"$'\t'"$id"$'\t'"$(escape "$account")"
for s in "${strings[@]+"${strings[@]}"}"; do line+=$'\t'"$(escape "$s")"; done
printf '%s\n' "$line" >>"$log"
echo "record $next appended to $log"
