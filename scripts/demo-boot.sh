#!/usr/bin/env bash
# A network boot through Quilo's generated boot menu, narrated step by step: a private network
# namespace with a tap device, `quilo --headless` with DHCP, TFTP and BINL on a temporary root
# holding one Linux kernel as an NWA_PXE asset, and a QEMU machine that gets its address and
# boot program from Quilo, shows the generated menu, takes Enter and boots the kernel. Everything
# it made is removed at the end.
#
#   scripts/demo-boot.sh [--efi] [--chain] [--timeout SECONDS]
#
# BIOS (SeaBIOS + iPXE) by default; --efi boots with OVMF's own PXE client; --chain (BIOS) shows
# the menu chaining to a second PXE boot program. Needs root (namespaces, tap devices) and the
# packages of scripts/install-deps.sh; uses the binaries of $QUILO_BIN, else build/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "demo-boot.sh must run as root (it makes a network namespace and a tap device)" >&2
  exit 1
fi
export QUILO_BIN=${QUILO_BIN:-$here/build/bin}
if [ ! -x "$QUILO_BIN/quilo" ]; then
  echo "no quilo in $QUILO_BIN: build first (scripts/test.sh, or cmake --build build --target quilo quiloctl)" >&2
  exit 1
fi
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$here/tests/system/binl/boot_vm.py" --narrate "$@"
