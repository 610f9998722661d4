#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing,
# and the browser tests' npm packages from their lock file. Needs root for apt; as another
# user it only says what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libjsoncpp-dev libpugixml-dev libcurl4-openssl-dev libacl1-dev
  libnftables-dev libsystemd-dev libnetfilter-log-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  redis-server redis-tools curl p7zip-full tmux procps util-linux
  libhiredis-dev libcpp-httplib-dev chromium
  systemd-journal-remote nftables iproute2 openssh-server openssh-client sshpass
  python3-paramiko
  systemd-container
  # scripts/fuzz.sh: clang with the libFuzzer and sanitizer runtimes, llvm-symbolizer
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The console's browser tests drive Debian's chromium with playwright-core from npm, pinned in
# tests/browser/package-lock.json. npm ci installs exactly that, without a terminal, from the
# local cache when it has it. Without npm the browser test skips itself.
browser_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if [ -d "$dir/node_modules/playwright-core" ] || ! command -v npm >/dev/null 2>&1; then
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error </dev/null >/dev/null) ||
    echo "setup: npm ci in tests/browser failed; the browser test will skip itself" >&2
}

if [ ${#missing[@]} -eq 0 ]; then
  browser_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: run 'sudo scripts/setup.sh' (or install them with apt-get) and try again." >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# openssh-server is here for the end-to-end test, which runs its own daemon in a network
# namespace: installing it must not start (or leave running) a daemon on this machine. A
# policy-rc.d that answers "not now" keeps the package scripts from starting services.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  own_policy=1
fi
status=0
{ apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
  status=$?
if [ -n "$own_policy" ]; then rm -f "$policy"; fi
# Nor start at the next boot, when this script is what installed it.
if [ "$status" -eq 0 ] && [[ " ${missing[*]} " == *" openssh-server "* ]] &&
  command -v systemctl >/dev/null 2>&1; then
  systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
fi
if [ "$status" -eq 0 ]; then browser_packages; fi
exit "$status"
