#!/usr/bin/env bash
# Runs the whole suite under ThreadSanitizer in build-tsan/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILO_BUILD_DIR:-$top/build-tsan}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_SANITIZE=thread >/dev/null
cmake --build "$build" -j"$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp}
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
