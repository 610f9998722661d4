#!/usr/bin/env bash
# Installs Corvane from this source tree as a systemd service. Whoever builds from source is the
# maker of that build: the host is built with the public half of the maker key, and the
# installation's config/int.dat (the list of program files the host checks at start-up) is
# sealed with its private half, so the installation passes its own integrity check.
#
#   sudo scripts/install.sh [--prefix DIR] [--maker-key FILE] [--build-dir DIR] [--no-build]
#                           [--no-unit]
#   sudo scripts/install.sh --remove [--prefix DIR]
#
#   --prefix DIR      the installation folder (default /opt/corvane)
#   --maker-key FILE  the maker's private key (PEM, 2048-bit RSA). Without it the key made by
#                     an earlier run is used, or one is made now and kept (mode 0600) in
#                     ${XDG_CONFIG_HOME:-~/.config}/corvane/maker_private.pem. Keep it: updates
#                     of this installation must be sealed with the same key.
#   --build-dir DIR   the build folder (default build-install/ in the source tree)
#   --no-build        install what DIR/bin holds as it is (its host must carry the key)
#   --no-unit         stage and seal only; install no systemd unit (for packaging)
#   --remove          stop and remove the service and delete the installation folder
#
# Installing again over an installation keeps its settings (config/*.ini, user.key, the agent's
# state) and restarts the service when it was running.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=/opt/corvane
key=
build_dir="$repo/build-install"
build=1
unit=1
remove=

fail() {
  echo "install: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --maker-key) key=${2:?--maker-key needs a file}; shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
    --no-build) build=; shift ;;
    --no-unit) unit=; shift ;;
    --remove) remove=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown option $1 (see --help)" ;;
  esac
done
case "$prefix" in
  /*) prefix=${prefix%/} ;;
  *) fail "--prefix must be an absolute path" ;;
esac
[ -n "$prefix" ] || fail "--prefix must not be /"
unit_file=/etc/systemd/system/Corvane.service

if [ -n "$remove" ]; then
  [ "$(id -u)" -eq 0 ] || fail "removing the service needs root"
  if [ -e "$unit_file" ] && [ -x "$prefix/Corvane" ]; then "$prefix/Corvane" -u || true; fi
  # Everything in the folder, the updater's files and the agent's state too.
  if [ -d "$prefix" ]; then
    find "$prefix" -mindepth 1 -delete
    rmdir "$prefix" 2>/dev/null || true
  fi
  echo "install: removed the service and $prefix"
  exit 0
fi
if [ -n "$unit" ] && [ "$(id -u)" -ne 0 ]; then
  fail "installing the service needs root (or use --no-unit)"
fi

# ---- the maker key
if [ -z "$key" ]; then
  keydir="${XDG_CONFIG_HOME:-$HOME/.config}/corvane"
  key="$keydir/maker_private.pem"
  if [ ! -e "$key" ]; then
    (umask 077 && mkdir -p "$keydir" && openssl genrsa -out "$key" 2048 2>/dev/null) ||
      fail "could not make a maker key in $keydir"
    echo "install: made a maker key: $key"
    echo "install: keep it (mode 0600, outside the installation); updates must be sealed with it"
  fi
fi
[ -r "$key" ] || fail "cannot read the maker key $key"
case "$(readlink -f "$key")" in
  "$prefix"/*) fail "the maker key must not lie in the installation" ;;
esac
mkdir -p "$build_dir"
pub="$build_dir/maker_public.pem"
openssl rsa -in "$key" -RSAPublicKey_out -out "$pub" 2>/dev/null ||
  fail "$key is not an RSA private key without pass phrase"

# ---- the build
bin="$build_dir/bin"
if [ -n "$build" ]; then
  if [ "$(id -u)" -eq 0 ]; then "$repo/scripts/setup.sh"; fi
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_MAKER_PUBLIC_KEY="$pub" -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
  ninja -C "$build_dir" Corvane upgrade warden intdat stage_config
fi
for f in Corvane upgrade intdat warden.so; do
  [ -e "$bin/$f" ] || fail "$bin/$f is missing: build first (or leave out --no-build)"
done
# The host opens int.dat with the key it was built with: it must be this one.
grep -qF "$(sed -n 2p "$pub")" "$bin/Corvane" ||
  fail "$bin/Corvane was built with another maker key (build again without --no-build)"

# ---- a running service is stopped while its files are replaced
was_active=
if [ -n "$unit" ] && systemctl is-active --quiet Corvane.service 2>/dev/null; then
  systemctl stop Corvane.service
  was_active=1
fi

# ---- the installation: programs, libraries, tool links, and the settings it does not have yet
install -d -m 0755 "$prefix"
install -d -m 0700 "$prefix/config"
for f in "$bin"/*; do
  name=$(basename "$f")
  case "$name" in
    config|log|dmp|refserver|intdat) continue ;;  # settings below; the maker's tools stay out
  esac
  if [ -L "$f" ]; then
    ln -sfn "$(readlink "$f")" "$prefix/$name"
  else
    # Through a new file, so a program that is running is never written to.
    install -m 0755 "$f" "$prefix/.$name.new" && mv -f "$prefix/.$name.new" "$prefix/$name"
  fi
done
for f in "$bin"/config/*; do
  name=$(basename "$f")
  [ -e "$prefix/config/$name" ] || install -m 0600 "$f" "$prefix/config/$name"
done

# ---- the seal: every program and library of the installation
names=(Corvane upgrade)
while IFS= read -r -d '' lib; do names+=("$(basename "$lib")"); done \
  < <(find "$prefix" -maxdepth 1 -name '*.so' -type f -print0 | sort -z)
"$bin/intdat" --key "$key" --bin-dir "$prefix/" "${names[@]}" >/dev/null ||
  fail "intdat could not seal $prefix/config/int.dat"
echo "install: $prefix installed and sealed (${#names[@]} files listed in config/int.dat)"

# ---- the unit
if [ -n "$unit" ]; then
  if [ -e "$unit_file" ]; then
    echo "install: the unit $unit_file is there already"
  else
    "$prefix/Corvane" -i
  fi
  if [ -n "$was_active" ]; then systemctl start Corvane.service; fi
  echo "install: configure $prefix/config/ (see README.md, \"Run it as a service\"), then"
  echo "install:   systemctl start corvane; systemctl status corvane; journalctl -u Corvane"
fi
