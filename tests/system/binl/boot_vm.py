"""One network boot through Quilo's BINL menus: a private namespace with a tap device, the real
`quilo --headless` in DHCP mode with TFTP and BINL (boot-manager mode 1) on a temporary root
holding one NWA_PXE asset (a Debian kernel), and a QEMU machine (SeaBIOS + iPXE, or OVMF's own
PXE client) that gets its answer from Quilo, loads the menu loader, shows the generated menu,
takes Enter through the QEMU monitor and boots the kernel, whose command line on the serial
console carries a marker made from the head directory's name. Used by the system test and by
scripts/demo-boot.sh (--narrate).

Usage: boot_vm.py [--efi] [--narrate] [--timeout SECONDS]
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from quilo_harness import NetNS, Quilo  # noqa: E402

QEMU = "/usr/bin/qemu-system-x86_64"
IPXE_ROM = "/usr/lib/ipxe/qemu/pxe-e1000.rom"
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
HEAD = "debian"
MARKER = "quilo_marker=%s_booted" % HEAD
BOOT_FILE = ("\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\PXEQUILO\\EFI32\\pxequilo.efi|"
             "7?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi|9?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi")
ASSET = ("[PXEQUILO_MENU_ENTRY]\r\n"
         "asset=Debian kernel\r\n"
         "platform=x86_64\r\n"
         "kernel_bios=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\n"
         "append_bios=console=ttyS0 panic=-1 quilo_marker=$HEAD_DIR$_booted\r\n"
         "kernel_efi64=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\n"
         "append_efi64=console=ttyS0 panic=-1 nokaslr quilo_marker=$HEAD_DIR$_booted\r\n")
# The firmware or the kernel's EFI stub gave up on the machine (seen now and then under TCG:
# "EFI stub: ERROR: Failed to decompress kernel" after the whole kernel was sent).
CLIENT_CRASH = re.compile(r"!!!! X64 Exception|EFI stub: ERROR")
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
# The chain proof: a menu.def of the user's, written before the first run, whose first entry
# chains to a second PXE boot program (another pxelinux.0 below chain/) through pxechn.c32;
# that program's own configuration prints a marker on the serial console.
PXELINUX = "/usr/lib/PXELINUX/pxelinux.0"
LDLINUX = "/usr/lib/syslinux/modules/bios/ldlinux.c32"
CHAIN_MARKER = "QUILO_CHAIN_MARKER"
USER_MENU = ("# my own entry, kept by every edit\r\n"
             "LABEL chain\r\n"
             "   MENU LABEL Chain to a second PXE boot program\r\n"
             "   kernel pxechn.c32\r\n"
             "   append ::chain/pxelinux.0\r\n")
CHAINED_CONFIG = ("SERIAL 0 115200\n"
                  "SAY %s: the chained pxelinux.0 runs\n"
                  "PROMPT 0\n"
                  "TIMEOUT 600\n"
                  "DEFAULT wait\n"
                  "LABEL wait\n"
                  "  LOCALBOOT -1\n" % CHAIN_MARKER)


def kernel_image():
    images = sorted(glob.glob("/boot/vmlinuz-*"))
    return images[-1] if images else None


def missing(efi):
    need = [QEMU, kernel_image() or "/boot/vmlinuz-*"]
    need += [OVMF_CODE, OVMF_VARS] if efi else [IPXE_ROM]
    return [p for p in need if not os.path.exists(p)]


class Narrator:
    def __init__(self, on):
        self.on = on
        self.t0 = time.time()

    def say(self, text):
        if self.on:
            print("[%5.1f s] %s" % (time.time() - self.t0, text), flush=True)


def monitor(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        s.connect(path)
        s.sendall((command + "\n").encode())
        time.sleep(0.2)


def boot(efi=False, narrate=False, timeout=240, chain=False):
    """Runs the boot; returns (ok, serial text, log text)."""
    say = Narrator(narrate).say
    deadline = time.time() + timeout
    work = tempfile.mkdtemp(prefix="quilo-boot-")
    root = os.path.join(work, "root")
    head = os.path.join(root, "NWA_PXE", HEAD)
    os.makedirs(head)
    shutil.copy(kernel_image(), os.path.join(head, "vmlinuz"))
    with open(os.path.join(head, "QuiloAsset.inf"), "w") as f:
        f.write(ASSET)
    if chain:
        cfg = os.path.join(root, "BM", "PXEQUILO", "BIOS", "pxequilo.cfg")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "menu.def"), "w", newline="") as f:
            f.write(USER_MENU)
        os.makedirs(os.path.join(root, "chain", "pxelinux.cfg"))
        shutil.copy(PXELINUX, os.path.join(root, "chain"))
        shutil.copy(LDLINUX, os.path.join(root, "chain"))
        with open(os.path.join(root, "chain", "pxelinux.cfg", "default"), "w") as f:
            f.write(CHAINED_CONFIG)
        say("the user's menu.def chains to chain/pxelinux.0 through pxechn.c32")
    say("TFTP root %s holds one NWA_PXE asset: NWA_PXE\\%s (kernel %s)" % (root, HEAD, kernel_image()))
    serial = os.path.join(work, "serial.txt")
    mon = os.path.join(work, "monitor.sock")
    vm = None
    q = None
    ok = False
    log = ""
    try:
        with NetNS("qbb") as ns:
            ns.exec(["ip", "tuntap", "add", "dev", "tapb", "mode", "tap"])
            ns.exec(["ip", "addr", "add", "10.67.0.1/24", "dev", "tapb"])
            ns.exec(["ip", "link", "set", "tapb", "up"])
            settings = {"QUILO": {"QUILO_Services": 0x205},
                        "DHCP": {"DHCP_IP_Pool": "10.67.0.50", "DHCP_PoolSize": 10,
                                 "DHCP_IP_Mask": "255.255.255.0", "DHCP_BootFile": BOOT_FILE,
                                 "DHCP_BINL_BM_Mode": "1", "DHCP_LeaseTime": 10}}
            q = Quilo(settings=settings, root=root, netns=ns.name, log_level=20)
            q.start()
            say("quilo --headless runs in namespace %s (DHCP, TFTP and BINL on 10.67.0.1)" % ns.name)
            q.wait_log(END, timeout=60)
            say("BINL run done: menus, loaders and the asset file are in place")
            cmd = [QEMU, "-accel", "tcg", "-m", "1024", "-no-reboot", "-display", "none",
                   "-serial", "file:" + serial, "-monitor", "unix:%s,server,nowait" % mon,
                   "-netdev", "tap,id=n0,ifname=tapb,script=no,downscript=no"]
            if efi:
                vars_copy = os.path.join(work, "OVMF_VARS.fd")
                shutil.copy(OVMF_VARS, vars_copy)
                cmd += ["-machine", "q35",
                        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
                        # OVMF's own PXE client (no iPXE ROM on the card).
                        "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:51:00:02,romfile="]
            else:
                cmd += ["-boot", "n",
                        "-device", "e1000,netdev=n0,mac=52:54:00:51:00:01,romfile=" + IPXE_ROM]
            vm = ns.popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
            say("QEMU started (%s), booting from the network" % ("OVMF, EFI x86-64" if efi else "SeaBIOS + iPXE"))
            stages = [
                (r"DHCP Inf: Address (\S+) is being OFFERED", "DHCP offered %s"),
                (r"DHCP Inf: Address (\S+) is being ACKED", "DHCP acknowledged %s"),
                (r"TFTP Inf: <([^>]*pxequilo\.(?:0|efi))>: sent", "loader fetched: %s"),
                (r"TFTP Inf: <([^>]*pxelinux\.cfg[\\/]default)>: sent", "loader configuration fetched: %s"),
                (r"TFTP Inf: <([^>]*menu\.def)>: sent", "generated menu fetched: %s"),
            ]
            seen = set()
            enter_at = None
            while time.time() < deadline:
                log = q.log_text()
                for rx, text in stages:
                    m = re.search(rx, log)
                    if m and rx not in seen:
                        seen.add(rx)
                        say(text % m.group(1))
                for m in re.finditer(r"TFTP Inf: <([^>]*)>: sent", log):
                    name = m.group(1)
                    if name not in seen:
                        seen.add(name)
                        say("  file sent: %s" % name)
                if re.search(r"menu\.def>: sent", log) and enter_at is None:
                    enter_at = time.time() + 5
                if enter_at and time.time() >= enter_at and not re.search(r"(vmlinuz|chain[\\/]pxelinux\.0)>: sent", log):
                    say("menu shown: Enter sent through the QEMU monitor")
                    try:
                        monitor(mon, "sendkey ret")
                    except OSError:
                        pass
                    enter_at = time.time() + 8
                text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
                # The chained pxelinux.0 runs when it reads its own configuration below its own
                # prefix (its SAY line does not reach the serial file reliably).
                if chain and (CHAIN_MARKER in text or re.search(r"<chain[\\/]pxelinux\.cfg[\\/]default>: sent", log)):
                    say("the chained pxelinux.0 runs: it read chain/pxelinux.cfg/default")
                    ok = True
                    break
                m = re.search(r"Kernel command line: (.*)", text)
                if m and MARKER in m.group(1):
                    say("kernel command line: %s" % m.group(1).strip())
                    ok = True
                    break
                if CLIENT_CRASH.search(text):
                    say("the machine's firmware or kernel stub failed (see the serial text)")
                    break
                if vm.poll() is not None:
                    say("QEMU ended (%s)" % vm.returncode)
                    break
                time.sleep(0.5)
            if not ok:
                say("no kernel command line with %s before the time limit" % MARKER)
    finally:
        if vm is not None and vm.poll() is None:
            vm.kill()
            vm.wait(10)
        if q is not None:
            log = q.log_text()
            q.stop()
            shutil.rmtree(q.tmp, ignore_errors=True)
        text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        shutil.rmtree(work, ignore_errors=True)
    say("cleaned up: virtual machine, Quilo, namespace and temporary files")
    return ok, text, log


def kernel_sent_whole(log):
    """True when Quilo's log says the whole kernel went out (its size in bytes)."""
    size = os.path.getsize(kernel_image())
    return re.search(r"vmlinuz>: sent blks=\d+ blkSz=\d+, Total %d bytes" % size, log) is not None


def client_failed_after_kernel(serial, log):
    """The machine failed on its own after Quilo sent the whole kernel: worth one more boot."""
    return CLIENT_CRASH.search(serial) is not None and kernel_sent_whole(log)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--efi", action="store_true", help="OVMF (EFI x86-64) instead of SeaBIOS + iPXE")
    ap.add_argument("--narrate", action="store_true")
    ap.add_argument("--chain", action="store_true", help="BIOS: chain from the menu to a second PXE program")
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()
    gone = missing(a.efi)
    if gone:
        print("missing: %s (scripts/install-deps.sh installs them)" % ", ".join(gone), file=sys.stderr)
        return 2
    ok, _, _ = boot(a.efi, a.narrate, a.timeout, a.chain and not a.efi)
    print("BOOTED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
