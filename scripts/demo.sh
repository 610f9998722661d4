#!/usr/bin/env bash
# The main job: sets everything up, builds, and shows a password-guessing attack blocked end to
# end. A temporary installation staged from build/bin runs the host (agent and login-protection
# module) against the reference management server and a redis-server, all on 127.0.0.1. Six
# failed logons from 203.0.113.7 go into the file event log; the demo shows the block rule, the
# server's reports, the refused connections counted while blocked and the server's unblock.
# The server's web console shows it all live: on a terminal the demo prints its address, waits
# for Enter before the attack and keeps the site running until Enter at the end (--no-wait:
# no waiting, as in CI).
# Exit code 0 when the attack was blocked, non-zero otherwise. Ctrl+C cleans up as well.
set -euo pipefail
wait_for_person=1
for arg in "$@"; do
  case "$arg" in
    --no-wait) wait_for_person= ;;
    *) echo "usage: scripts/demo.sh [--no-wait]" >&2; exit 2 ;;
  esac
done
[ -t 0 ] && [ -t 1 ] || wait_for_person=
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/setup.sh
scripts/build.sh build "" >/dev/null

attacker=203.0.113.7
rule="__corvane_$attacker"
work=$(mktemp -d /tmp/corvane-demo-XXXXXX)
inst="$work/install"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "== interrupted"; exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
fail() {
  printf '\n!! %s\n' "$*" >&2
  if [ -d "$inst/log" ]; then tail -n 40 "$inst"/log/*.log >&2 || true; fi
  exit 1
}
human_time() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }

# ---- the installation
say "staging an installation in $inst"
mkdir -p "$inst"
cp -a build/bin/. "$inst/"
rm -rf "$inst/log" "$inst/dmp" "$inst/config/int.dat"
echo "   This demo uses the TEST maker key: the host built with it replaces the staged one,"
echo "   and config/int.dat is sealed with tests/support/keys/test_maker_private.pem."
cp build/tests/fixtures/testkey_host/Corvane "$inst/Corvane"
(cd "$inst" && ./intdat --key "$repo/tests/support/keys/test_maker_private.pem" --bin-dir "$inst/" \
  Corvane $(ls *.so)) >/dev/null || fail "intdat could not seal config/int.dat"
mkdir -p "$inst/eventlog" "$inst/firewall" "$work/run"
scripts/eventlog-append.sh -f "$inst/eventlog/security.log" clear >/dev/null
printf '#Version: 1.5\n#Software: Microsoft Windows Firewall\n#Time Format: Local\n' > "$inst/firewall/firewall.log"
printf '#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn tcpack tcpwin icmptype icmpcode info path\n' >> "$inst/firewall/firewall.log"
printf '[platform]\r\nruntime_dir=%s/run\r\n' "$work" > "$inst/config/platform.ini"
printf '[logger]\r\nloglevel=debug\r\n' > "$inst/config/log.ini"

# ---- redis-server: a free loopback port, a private folder, no persistence
say "starting redis-server"
redis_port=
for _ in $(seq 1 20); do
  port=$(( 20000 + RANDOM % 40000 ))
  redis-server --bind 127.0.0.1 --port "$port" --dir "$work" --save '' --appendonly no \
    --daemonize no --protected-mode yes > "$work/redis.out" 2>&1 &
  rpid=$!
  for _ in $(seq 1 30); do
    if redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then redis_port=$port; break; fi
    kill -0 "$rpid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$redis_port" ]; then pids+=("$rpid"); break; fi
  kill "$rpid" 2>/dev/null || true
  wait "$rpid" 2>/dev/null || true
done
[ -n "$redis_port" ] || fail "redis-server did not start"
echo "   redis-server on 127.0.0.1:$redis_port"

# ---- the reference management server
say "starting the reference management server"
"$inst/refserver" genkey "$work/tenant" >/dev/null
token="$work/admin.token"
"$inst/refserver" serve --key "$work/tenant/tenant.pem" --userid 1000 --redis-port "$redis_port" \
  --token-file "$token" > "$work/refserver.out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 150); do grep -qx ready "$work/refserver.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$work/refserver.out" || fail "refserver did not become ready: $(cat "$work/refserver.out")"
port_of() { sed -n "s/^listening $1 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$work/refserver.out" | head -n 1; }
admin_port=$(port_of admin)
admin() { "$inst/refserver" admin --token-file "$token" "$admin_port" "$@"; }
printf '[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\nauthport=%s\r\ncmdaddr=127.0.0.1\r\ncmdport=%s\r\ncommaddr=127.0.0.1\r\ncommport=%s\r\npolicyaddr=127.0.0.1\r\npolicyport=%s\r\npolicypwd=\r\n' \
  "$(port_of auth)" "$(port_of cmd)" "$(port_of report)" "$redis_port" > "$inst/config/SystemConfig.ini"
printf '[server]\r\nuserid=1000\r\n' > "$inst/config/user.ini"
cp "$work/tenant/user.key" "$inst/config/user.key"
echo "   auth, command and report servers on 127.0.0.1:$(port_of auth), :$(port_of cmd), :$(port_of report)"
echo "   web console: http://127.0.0.1:$admin_port/"
echo "   log in with the admin token, the first line of $token"

# ---- the host
if [ "$(id -u)" -eq 0 ]; then
  say "starting the host in service mode (root) in the background"
  (cd "$inst" && exec ./Corvane) > "$work/host.out" 2>&1 &
else
  say "starting the host without a console (Corvane -f)"
  (cd "$inst" && exec ./Corvane -f) > "$work/host.out" 2>&1 &
fi
pids+=("$!")
admin GET '/agents?cmd_connected=1&wait_ms=30000&format=tsv' > "$work/agents.tsv" || true
agent=$(cut -f1 "$work/agents.tsv" | head -n 1)
[ -n "$agent" ] || fail "the agent did not connect"
echo "   agent $agent connected"

last_seq() {
  admin GET '/warden/reports?format=tsv' | awk -F'\t' '$1 + 0 > max { max = $1 + 0 } END { print max + 0 }'
}
# Prints the warden reports after $1 as sentences (tsv fields: seq, agentid, type, event, ip,
# time, period_minutes, repeat, count, workstation, user, domain, addresses).
show_reports() {
  admin GET "/warden/reports?since=$1&format=tsv" |
    awk -F'\t' '
      function when(t,   cmd, out) {
        cmd = "date -u -d @" (t + 0) " \"+%Y-%m-%d %H:%M:%S UTC\""
        cmd | getline out; close(cmd); return out
      }
      $3 == 4 && $4 == "EventBlocked" {
        howlong = ($7 == "18446744073709551615") ? "ever" : $7 " minutes"
        printf "   #%s %s: %s blocked from %s for %s after %s failed logon(s) (last by %s\\%s from %s)\n",
          $1, $4, $5, when($6), howlong, $9, $12, $11, $10; next }
      $3 == 4 && $4 == "EventRefused" {
        printf "   #%s %s: %s knocked %s time(s) while blocked\n", $1, $4, $5, $8; next }
      $3 == 4 && $4 == "EventUnblocked" {
        printf "   #%s %s: %s is no longer blocked\n", $1, $4, $5; next }
      $3 == 4 { printf "   #%s %s: %s\n", $1, $4, $5; next }
      $3 == 7 { printf "   #%s blocked address list: %s\n", $1, ($13 == "" ? "(empty)" : $13); next }
      $3 == 8 { printf "   #%s successful logon from %s\n", $1, $5 }'
}
wait_report() {  # since, awk condition on the tsv fields, timeout in seconds
  local end=$(( SECONDS + $3 ))
  while [ "$SECONDS" -lt "$end" ]; do
    admin GET "/warden/reports?since=$1&format=tsv&wait_ms=2000" 2>/dev/null |
      awk -F'\t' "$2 { found = 1 } END { exit !found }" && return 0
  done
  return 1
}
show_rule() {
  local line
  line=$(grep -F "rule=$rule"$'\t' "$inst/firewall/rules.txt" 2>/dev/null || true)
  if [ -z "$line" ]; then echo "   no rule $rule in firewall/rules.txt"; return 1; fi
  echo "   $line" | cat -A | sed 's/\^I/ | /g; s/\$$//'
  local desc
  desc=$(printf '%s' "$line" | awk -F'\t' '{ print $2 }')
  printf '%s' "$line" | awk -F'\t' '{ printf "   name %s: inbound=%s allow=%s, TCP local ports %s, from %s\n", substr($1, 6), $10, $11, $6, $9 }'
  echo "   description \"$desc\": from $(human_time "${desc%,*}") for ${desc#*,} minutes"
}

# ---- the policy
say "pushing a warden policy with enable_cd=true"
since=$(last_seq)
admin POST /warden/policy '{"id":"demo","settings":{"enable_cd":true,"check_intervals":1},"send":true}' >/dev/null ||
  fail "the policy could not be pushed"
wait_report "$since" '$3 == 7' 30 || fail "the login-protection module did not start"
echo "   the module started"

# ---- the attack
if [ -n "$wait_for_person" ]; then
  say "open http://127.0.0.1:$admin_port/ in a browser on this machine and log in with the token"
  echo "   (the first line of $token); the Attacks and Blocked pages show what follows live."
  read -r -p "   Press Enter to start the attack... " _ || true
fi
say "appending six failed logons (event 4625) from $attacker to the event log"
since=$(last_seq)
for _ in 1 2 3 4 5 6; do
  scripts/eventlog-append.sh -f "$inst/eventlog/security.log" failed "$attacker" admin ATTACKER-PC \
    >/dev/null || fail "could not append to the event log"
done
blocked=0
for _ in $(seq 1 100); do
  grep -qF "rule=$rule"$'\t' "$inst/firewall/rules.txt" 2>/dev/null && { blocked=1; break; }
  sleep 0.2
done
[ "$blocked" -eq 1 ] || fail "no block rule appeared for $attacker"
say "the block rule in firewall/rules.txt"
show_rule
wait_report "$since" "\$3 == 4 && \$4 == \"EventBlocked\" && \$5 == \"$attacker\"" 20 ||
  fail "the server received no EventBlocked report"
say "reports the server received"
show_reports "$since"

# ---- refused connections while blocked
say "the firewall drops three connections from $attacker (lines appended to firewall/firewall.log)"
since=$(last_seq)
for p in 3389 445 135; do
  printf '%s DROP TCP %s 192.0.2.10 %s %s 52 S 1 0 8192 - - - RECEIVE\n' \
    "$(date '+%Y-%m-%d %H:%M:%S')" "$attacker" $(( 50000 + p )) "$p" >> "$inst/firewall/firewall.log"
done
echo "   the module sends its refused-connection counts once a minute; waiting (up to 70 s)..."
if wait_report "$since" "\$3 == 4 && \$4 == \"EventRefused\" && \$5 == \"$attacker\"" 70; then
  show_reports "$since"
else
  echo "   no EventRefused report arrived in time"
fi

# ---- the unblock
say "the server unblocks $attacker (command 5004, duration 0)"
since=$(last_seq)
admin POST /command/warden-fw-rule "{\"ip\":\"$attacker\",\"duration\":0,\"wait_ms\":10000}" >/dev/null ||
  fail "the unblock command could not be sent"
wait_report "$since" "\$3 == 4 && \$4 == \"EventUnblocked\"" 20 || fail "no EventUnblocked report arrived"
show_reports "$since"
if grep -qF "rule=$rule"$'\t' "$inst/firewall/rules.txt"; then
  fail "the rule is still there"
fi
echo "   rule $rule is gone from firewall/rules.txt"

say "the attack was blocked"
if [ -n "$wait_for_person" ]; then
  echo "   The site keeps running: the console at http://127.0.0.1:$admin_port/ shows it all."
  read -r -p "   Press Enter to stop and clean up... " _ || true
fi
exit 0
