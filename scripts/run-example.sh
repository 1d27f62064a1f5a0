#!/usr/bin/env bash
# Quick start: builds only the programs it runs (quilo, quiloctl, quilo-tftp; no tests) into
# build-release/ and runs Quilo headless on the example settings and root. Ctrl-C stops it.
# Extra arguments go to quilo (for example -l 9 for more detail).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
say() { echo "run-example: $*" >&2; }

if [ "$(id -u)" -eq 0 ]; then
  say "checking the Debian packages (scripts/install-deps.sh)"
  bash "$top/scripts/install-deps.sh" >&2
fi
if [ ! -f "$build/build.ninja" ]; then
  say "configuring an optimised build in $build"
else
  say "updating the build in $build"
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
say "building quilo, quiloctl and quilo-tftp with $(nproc) jobs (the tests are not built;"
say "the first build takes a minute or two, later ones only rebuild what changed)"
NINJA_STATUS="run-example: [%f/%t] " cmake --build "$build" -j"$(nproc)" \
  --target quilo quiloctl quilo-tftp >&2

# The service writes its settings file back when settings change: run on a copy.
mkdir -p "$build/example"
[ -f "$build/example/Quilo.ini" ] || cp "$top/examples/quilo.ini" "$build/example/Quilo.ini"
say "starting Quilo: TFTP on 127.0.0.1:6969, HTTP on http://127.0.0.1:8080/, serving $top/examples/root"
say "in another shell: $build/bin/quiloctl -i $build/example/Quilo.ini status"
say "                  $build/bin/quilo-tftp get 127.0.0.1 index.htm /tmp/index.htm --port 6969"
exec "$build/bin/quilo" --headless -i "$build/example/Quilo.ini" -s "$top/examples/root" "$@"
