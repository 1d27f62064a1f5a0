#!/bin/sh
# scripts/soak.sh MINUTES: the real program under a mixed load (TFTP, HTTP, DHCP, console) for
# MINUTES in network namespaces of its own, with RSS, threads and descriptors sampled every 10 s.
# Needs root (namespaces) and an ASan build in build/ (scripts/test.sh makes one), or QUILO_BIN.
set -eu
minutes=${1:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
: "${QUILO_BIN:=$here/build/bin}"
export QUILO_BIN QUILO_SOURCE="$here" PYTHONPATH="$here/tests/system" PYTHONDONTWRITEBYTECODE=1
exec python3 "$here/tests/system/soak/soak.py" "$minutes"
