#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILO_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_SANITIZE=address >/dev/null
cmake --build "$build" -j"$(nproc)"
# tftpd-hpa conflicts with atftpd as a package: its server is unpacked beside the build for
# the interoperability test, which skips when this fails.
if [ "$(id -u)" -eq 0 ]; then
  bash "$top/bench/tftp/fetch_tftpd_hpa.sh" "$build" >/dev/null 2>&1 ||
    echo "test.sh: tftpd-hpa could not be unpacked; its interoperability test will skip"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
