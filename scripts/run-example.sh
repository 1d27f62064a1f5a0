#!/usr/bin/env bash
# Quick start: installs what is missing, builds an optimised Quilo in build-release/ and runs
# it headless on the example configuration and root (Ctrl-C stops it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ]; then bash "$top/scripts/install-deps.sh"; fi
build=$top/build-release
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
# The service writes its settings file back when settings change: run on a copy.
mkdir -p "$build/example"
[ -f "$build/example/Quilo.ini" ] || cp "$top/examples/quilo.ini" "$build/example/Quilo.ini"
echo "Quilo: TFTP on 127.0.0.1:6969, HTTP on http://127.0.0.1:8080/ serving $top/examples/root"
echo "In another shell: $build/bin/quiloctl -i $build/example/Quilo.ini status"
exec "$build/bin/quilo" --headless -i "$build/example/Quilo.ini" -s "$top/examples/root" "$@"
