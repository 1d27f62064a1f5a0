#!/usr/bin/env bash
# Builds the Debian package of Quilo: an optimised build of the three programs and the manual
# pages in build-deb/ (prefix /usr), then CPack's DEB generator, which computes the library
# dependencies with dpkg-shlibdeps. Prints the package's path last.
#   scripts/package.sh            # build-deb/quilo_VERSION_ARCH.deb
#   QUILO_DEB_BUILD=DIR scripts/package.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILO_DEB_BUILD:-$top/build-deb}
for tool in cmake ninja cpack dpkg-shlibdeps scdoc; do
  if ! command -v "$tool" >/dev/null; then
    echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
echo "package.sh: configuring $build (Release, prefix /usr)" >&2
# The package holds the programs only: installing must not build the tests first.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
echo "package.sh: building quilo, quiloctl, quilo-tftp and the manual pages" >&2
cmake --build "$build" --target quilo quiloctl quilo-tftp quilo_man >&2
echo "package.sh: making the package" >&2
rm -f "$build"/quilo_*.deb
(cd "$build" && cpack -G DEB -C Release >&2)
deb=$(ls "$build"/quilo_*.deb)
echo "$deb"
