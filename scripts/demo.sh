#!/usr/bin/env bash
# The main job: sets everything up, builds, and runs the host from a staged copy of build/bin
# in console mode (as an ordinary user), then stops it with a key press and shows its log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build "" >/dev/null

work=$(mktemp -d /tmp/corvane-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a build/bin/. "$work/"
rm -rf "$work/log" "$work/dmp"
printf '[platform]\r\nruntime_dir=%s/run\r\n' "$work" > "$work/config/platform.ini"
printf '[server]\r\nzelmode=0\r\n' > "$work/config/SystemConfig.ini"

run=()
if [ "$(id -u)" -eq 0 ]; then
  # Console mode is for ordinary users: as root the host would act as the service.
  chmod 755 "$work"
  chown -R nobody:nogroup "$work"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

echo "== starting $work/Corvane in console mode"
fifo="$work/keys"
mkfifo "$fifo"
(cd "$work" && "${run[@]}" ./Corvane < "$fifo") &
host=$!
exec 3>"$fifo"
for _ in $(seq 1 100); do
  grep -q "main thread work ret" "$work/log/Corvane.log" 2>/dev/null && break
  sleep 0.1
done
echo "== pressing a key"
echo >&3
exec 3>&-
wait "$host"
echo "== log/Corvane.log"
cat "$work/log/Corvane.log"
