#!/usr/bin/env bash
# Daemon against daemon on one burst of sshd lines: the login-protection module in a process
# of its own (bench/warden_daemon: the module's exports, its sshd event log following the file
# and its firewall backend, as the host runs them) with the file backend and with the nftables
# backend (in a network namespace of its own), beside fail2ban-server (-f -x, the stock sshd
# filter, a dummy action), each following its own copy of an auth.log. The same burst of lines
# (60 % failed passwords from 5,000 addresses, 20 % accepted logons, 20 % other lines, all dated
# now, and last six failures of one more address) is appended at once to the followed file;
# the figure is the time until that last address is blocked (banned), that is until the last
# line was handled, with the process's CPU seconds and peak RSS, median of the runs. fail2ban is only the comparison: this script installs it when it is missing (without
# starting its service) and runs fail2ban-server itself in the foreground.
#
#   bench/sshd_daemon_vs_fail2ban.sh [build dir] [lines] [runs]   (build, 1000000, 3)
# Environment: LOGLEVEL, the module's log level (default info, as the installation's
# log.ini has it); ONLY=ours leaves fail2ban out.
# Needs root (nftables, network namespaces, apt). Traffic: none; nothing connects anywhere.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
lines="${2:-1000000}"
runs="${3:-3}"
attackers=5000
daemon="$build/bench/warden_daemon"
[ -x "$daemon" ] || { echo "build $daemon first (ninja -C $build warden_daemon)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (nftables, network namespaces)" >&2; exit 1; }

work="$(mktemp -d /tmp/daemon-vs-fail2ban-XXXXXX)"
netns="cvd2b$$"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! command -v fail2ban-server >/dev/null 2>&1; then
  echo "installing fail2ban for the comparison (its service is not started)"
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends fail2ban >/dev/null
  [ "$made_policy" -eq 1 ] && rm -f /usr/sbin/policy-rc.d
  systemctl disable fail2ban >/dev/null 2>&1 || true
fi

# The burst, dated now; of every ten lines six failures, two accepted logons, two others. Its
# last six lines are the failures of one more address ($last), so that the last block is
# applied only once every line before it was handled.
last=198.19.0.1
burst() {
  python3 - "$lines" "$attackers" "$last" <<'PY'
import sys, time
lines, attackers, last = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
stamp = time.strftime("%b %e %H:%M:%S", time.localtime())
out = sys.stdout
failure = 0
for i in range(lines - 6):
    slot, group = i % 10, i // 10
    head = "%s bench-host sshd[%d]: " % (stamp, 10000 + group % 50000)
    port = 32768 + i % 28000
    if slot < 6:
        n = failure % attackers
        failure += 1
        address = "198.18.%d.%d" % (n // 250, n % 250 + 1)
        if slot == 5:
            out.write("%sFailed password for invalid user admin%d from %s port %d ssh2\n"
                      % (head, group % 100, address, port))
        else:
            out.write("%sFailed password for root from %s port %d ssh2\n" % (head, address, port))
    elif slot < 8:
        out.write("%sAccepted password for alice from 192.0.2.%d port %d ssh2\n"
                  % (head, group % 250 + 1, port))
    else:
        out.write("%spam_unix(sshd:session): session closed for user alice\n" % head)
for i in range(6):
    out.write("%s bench-host sshd[9999]: Failed password for root from %s port %d ssh2\n"
              % (stamp, last, 40000 + i))
PY
}

cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}
peak_rss_mb() {
  awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}
now() { date +%s.%N; }

# Waits until `count` reaches want (polled every 50 ms, at most 1800 s); prints the seconds.
wait_for() {
  local start="$1" want="$2" counter="$3" have=0
  for _ in $(seq 1 36000); do
    have="$($counter)"
    [ "$have" -ge "$want" ] && break
    sleep 0.05
  done
  [ "$have" -ge "$want" ] || { echo "timed out with $have of $want" >&2; return 1; }
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'
}

# ---- ours
run_ours() {  # backend -> "seconds cpu rss"
  local backend="$1" inst="$work/ours-$1" pid
  rm -rf "$inst"
  mkdir -p "$inst/config" "$inst/log" "$inst/firewall"
  : >"$inst/auth.log"
  printf '[logger]\nloglevel=%s\n' "${LOGLEVEL:-info}" >"$inst/config/log.ini"
  printf '[platform]\r\nruntime_dir=%s/run\r\neventlog_backend=sshd\r\nsshd_source=file\r\nsshd_log_file=%s/auth.log\r\nfirewall_backend=%s\r\nfirewall_log_file=%s/firewall/firewall.log\r\nnflog_group=%s\r\n' \
    "$inst" "$inst" "$backend" "$inst" "$((40 + RANDOM % 1000))" >"$inst/config/platform.ini"
  if [ "$backend" = nftables ]; then
    ip netns del "$netns" 2>/dev/null || true
    ip netns add "$netns"
    ip netns exec "$netns" "$daemon" "$inst" 1 >"$inst/daemon.out" 2>&1 &
  else
    "$daemon" "$inst" 1 >"$inst/daemon.out" 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do grep -q running "$inst/daemon.out" 2>/dev/null && break; sleep 0.05; done
  grep -q running "$inst/daemon.out" || { cat "$inst/daemon.out" >&2; return 1; }
  sleep 1.5  # the sshd log is followed from its end once the first check ran
  local before
  before="$(cpu_seconds "$pid")"
  burst >"$work/burst"
  local start
  start="$(now)"
  cat "$work/burst" >>"$inst/auth.log"
  counter() {
    if [ "${LOGLEVEL:-info}" = error ]; then  # no info lines: the last block in the store
      if [ "$backend" = nftables ]; then
        ip netns exec "$netns" nft list set inet corvane blocked 2>/dev/null | grep -c "$last " || true
      else
        cat "$inst"/firewall/rules.txt* 2>/dev/null | grep -c "__corvane_$last" || true
      fi
    else
      cat "$inst"/log/*.log 2>/dev/null | grep -c "add rule to block $last ret true" || true
    fi
  }
  local seconds
  seconds="$(wait_for "$start" 1 counter)"
  local cpu rss
  cpu="$(awk -v a="$before" -v b="$(cpu_seconds "$pid")" 'BEGIN { printf "%.2f", b - a }')"
  rss="$(peak_rss_mb "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [ "$backend" = nftables ] && ip netns del "$netns"
  echo "$seconds $cpu $rss"
}

# ---- fail2ban-server
run_fail2ban() {
  local conf="$work/f2b" pid
  rm -rf "$conf"
  mkdir -p "$conf/run"
  cp -r /etc/fail2ban/filter.d /etc/fail2ban/action.d "$conf/"
  : >"$work/f2b-auth.log"
  cat >"$conf/fail2ban.conf" <<EOF
[Definition]
loglevel = INFO
logtarget = $conf/fail2ban.log
socket = $conf/run/fail2ban.sock
pidfile = $conf/run/fail2ban.pid
dbfile = :memory:
EOF
  # More than 5 failures within the window blocks, as the module's defaults; the window is
  # wide so that lines still waiting in the burst are not dropped as old.
  cat >"$conf/jail.conf" <<EOF
[DEFAULT]
backend = polling
[sshd]
enabled = true
filter = sshd
port = ssh
logpath = $work/f2b-auth.log
maxretry = 6
findtime = 86400
bantime = 43200
action = dummy[target=$conf/run/dummy]
EOF
  fail2ban-server -f -x -c "$conf" >"$conf/server.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do grep -q "Jail 'sshd' started" "$conf/fail2ban.log" 2>/dev/null && break; sleep 0.05; done
  grep -q "Jail 'sshd' started" "$conf/fail2ban.log" || { cat "$conf/server.out" "$conf/fail2ban.log" >&2; return 1; }
  sleep 1.5
  local before
  before="$(cpu_seconds "$pid")"
  burst >"$work/burst"
  local start
  start="$(now)"
  cat "$work/burst" >>"$work/f2b-auth.log"
  counter() { grep -c "\] Ban $last\$" "$conf/fail2ban.log" || true; }
  local seconds
  seconds="$(wait_for "$start" 1 counter)"
  local banned
  banned="$(grep -c "\] Ban 198\.1[89]\." "$conf/fail2ban.log" || true)"
  [ "$banned" -eq $((attackers + 1)) ] || echo "fail2ban: $banned bans, not $((attackers + 1))" >&2
  local cpu rss
  cpu="$(awk -v a="$before" -v b="$(cpu_seconds "$pid")" 'BEGIN { printf "%.2f", b - a }')"
  rss="$(peak_rss_mb "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$seconds $cpu $rss"
}

median() {  # of the numbers given
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

report() {  # name, then "seconds cpu rss" per run
  local name="$1"
  shift
  local s=() c=() r=()
  for run in "$@"; do
    read -r a b d <<<"$run"
    s+=("$a") c+=("$b") r+=("$d")
  done
  printf '%-34s %10s %10s %10s\n' "$name" "$(median "${s[@]}")" "$(median "${c[@]}")" "$(median "${r[@]}")"
}

echo "burst: $lines lines, $attackers attackers; $runs runs each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ours_file=() ours_nft=() theirs=()
for _ in $(seq 1 "$runs"); do
  ours_file+=("$(run_ours file)")
  ours_nft+=("$(run_ours nftables)")
  [ "${ONLY:-}" = ours ] || theirs+=("$(run_fail2ban)")
done
if [ "${ONLY:-}" = ours ]; then
  printf '%-34s %10s %10s %10s\n' "median of $runs" "wall s" "CPU s" "peak MB"
  report "warden module, file backend" "${ours_file[@]}"
  report "warden module, nftables backend" "${ours_nft[@]}"
  exit 0
fi
printf '%-34s %10s %10s %10s\n' "median of $runs" "wall s" "CPU s" "peak MB"
report "warden module, file backend" "${ours_file[@]}"
report "warden module, nftables backend" "${ours_nft[@]}"
report "fail2ban-server (sshd, dummy)" "${theirs[@]}"
f2b="$(median $(for r in "${theirs[@]}"; do echo "${r%% *}"; done))"
for name in file nft; do
  eval "runs_of=(\"\${ours_$name[@]}\")"
  ours="$(median $(for r in "${runs_of[@]}"; do echo "${r%% *}"; done))"
  awk -v a="$f2b" -v b="$ours" -v n="$name" 'BEGIN { printf "ratio (%s): %.1fx faster on wall time (target: at least 100x)\n", n, a / b }'
done
