#!/usr/bin/env bash
# The test command: set-up, build, then every test of build/ (the "root" tests skip themselves
# with a message when not run as root).
#   scripts/test.sh                  all tests, normal build
#   scripts/test.sh address          unit tests under AddressSanitizer + UBSan (build-asan/)
#   scripts/test.sh thread           threading tests under ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
case "${1:-}" in
  "")
    scripts/build.sh build ""
    ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
    ;;
  address)
    scripts/build.sh build-asan address tests_unit
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 300
    ;;
  thread)
    scripts/build.sh build-tsan thread tests_threads
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs" --timeout 300
    ;;
  *)
    echo "usage: scripts/test.sh [address|thread]" >&2
    exit 2
    ;;
esac
