#!/usr/bin/env bash
# Configures and builds into a build folder: build/ by default, or the folder and sanitizer
# given: scripts/build.sh [build-dir] [address|thread] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${2:-}
shift $(( $# > 2 ? 2 : $# )) || true
type=RelWithDebInfo
[ -n "$sanitize" ] && type=Debug
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCORVANE_SANITIZE="$sanitize" \
  -DCORVANE_BUILD_BENCH="$([ -n "$sanitize" ] && echo OFF || echo ON)" >/dev/null
ninja -C "$dir" "$@"
