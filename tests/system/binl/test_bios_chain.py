"""The BIOS chain of a WIA_WDS asset, booted for real: a stand-alone WIM head (boot.sdi and one
WIM captured with wimlib-imagex whose Windows/Boot/PXE/pxeboot.n12 is a small PXE boot program
of ours) becomes an asset in the real `quilo --headless`; a QEMU machine (SeaBIOS + iPXE) boots
the menu loader, takes the generated WIA_WDS entry (the menu's default, chosen with Enter through
the QEMU monitor), which runs pxechn.c32 with the asset's _QUILO_\\pxeboot.n12; that program
writes a marker made for this run onto the serial port. The marker on the serial console proves
that the chained program is the one taken out of the asset's WIM. One machine, bounded."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

import boot_vm
from quilo_harness import NetNS, Quilo

HEAD = "wds_chain"
SERVER = "10.68.0.1"
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
TIME_LIMIT = 150


def chain_nbp(message):
    """A PXE boot program (real mode, loaded at 0000:7C00) that writes message to COM1 and
    halts. Position independent: it finds its text through the return address of a call."""
    code = bytes([
        0xE8, 0x00, 0x00,        # call next
        0x5E,                    # next: pop si
        0x83, 0xC6, 0x16,        # add si, text - next (22)
        0x0E, 0x1F,              # push cs; pop ds
        0xFC,                    # cld
        0xBA, 0xF8, 0x03,        # mov dx, 0x3F8
        0xAC,                    # loop: lodsb
        0x84, 0xC0,              # test al, al
        0x74, 0x03,              # jz halt
        0xEE,                    # out dx, al
        0xEB, 0xF8,              # jmp loop
        0xFA, 0xF4,              # halt: cli; hlt
        0xEB, 0xFC,              # jmp halt
    ])
    assert len(code) == 25
    return code + message.encode("ascii") + b"\0"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, check=True).stdout


def make_head(root, work, nbp):
    """A type-2 head: boot.sdi and one WIM (x64, boot index 1) holding the chained program."""
    head = os.path.join(root, "WIA_WDS", HEAD)
    tree = os.path.join(work, "tree")
    write(os.path.join(tree, "Windows/Boot/PXE/pxeboot.n12"), nbp)
    write(os.path.join(tree, "Windows/Boot/PXE/bootmgr.exe"), b"bootmgr stand-in")
    write(os.path.join(tree, "Windows/System32/winpeshl.exe"), b"shell stand-in")
    write(os.path.join(head, "boot.sdi"), b"sdi stand-in")
    wim = os.path.join(head, "chain.wim")
    run(["wimlib-imagex", "capture", tree, wim, "Chain stand-in", "--no-acls"])
    run(["wimlib-imagex", "info", wim, "1", "--image-property", "WINDOWS/ARCH=9", "--boot"])
    return head


class BiosChain(unittest.TestCase):
    def test_wds_entry_chains_the_assets_pxeboot(self):
        gone = boot_vm.missing(False) + [p for p in ("/usr/bin/wimlib-imagex",) if not os.path.exists(p)]
        if gone:
            self.skipTest("missing: %s" % ", ".join(gone))
        deadline = time.time() + TIME_LIMIT
        marker = "QUILO_WDS_CHAIN_%s" % uuid.uuid4().hex[:12].upper()
        nbp = chain_nbp("\r\n%s: pxeboot.n12 of WIA_WDS\\%s runs\r\n" % (marker, HEAD))
        work = tempfile.mkdtemp(prefix="quilo-chain-")
        root = os.path.join(work, "root")
        head = make_head(root, work, nbp)
        serial = os.path.join(work, "serial.txt")
        mon = os.path.join(work, "monitor.sock")
        vm = q = None
        log = text = ""
        try:
            with NetNS("qbc") as ns:
                ns.exec(["ip", "tuntap", "add", "dev", "tapc", "mode", "tap"])
                ns.exec(["ip", "addr", "add", SERVER + "/24", "dev", "tapc"])
                ns.exec(["ip", "link", "set", "tapc", "up"])
                settings = {"QUILO": {"QUILO_Services": 0x205},
                            "DHCP": {"DHCP_IP_Pool": "10.68.0.50", "DHCP_PoolSize": 10,
                                     "DHCP_IP_Mask": "255.255.255.0", "DHCP_LeaseTime": 10,
                                     "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0",
                                     "DHCP_BINL_BM_Mode": "1"}}
                q = Quilo(settings=settings, root=root, netns=ns.name, log_level=20)
                q.start()
                q.wait_log(END, timeout=60)

                # The asset's boot program came out of its WIM, and the BIOS menu chains to it.
                with open(os.path.join(head, "_QUILO_", "pxeboot.n12"), "rb") as f:
                    self.assertEqual(f.read(), nbp)
                menu_path = os.path.join(root, "BM", "PXEQUILO", "BIOS", "pxequilo.cfg", "menu.def")
                with open(menu_path, "rb") as f:
                    menu = f.read().decode("latin-1")
                entry = re.search(r"\r\nLABEL   WIA_WDS\\%s\\\r\n(?:   .*\r\n)*" % HEAD, menu)
                self.assertIsNotNone(entry, menu)
                self.assertIn("   kernel       pxechn.c32\r\n", entry.group(0))
                self.assertIn("   append       ::WIA_WDS\\%s\\_QUILO_\\pxeboot.n12\r\n" % HEAD, entry.group(0))
                self.assertRegex(entry.group(0), r"menu\s+default")

                vm = ns.popen([boot_vm.QEMU, "-accel", "tcg", "-m", "256", "-no-reboot", "-display", "none",
                               "-serial", "file:" + serial, "-monitor", "unix:%s,server,nowait" % mon,
                               "-netdev", "tap,id=n0,ifname=tapc,script=no,downscript=no", "-boot", "n",
                               "-device", "e1000,netdev=n0,mac=52:54:00:51:00:03,romfile=" + boot_vm.IPXE_ROM],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                enter_at = None
                booted = False
                while time.time() < deadline and not booted:
                    log = q.log_text()
                    if enter_at is None and re.search(r"menu\.def>: sent", log):
                        enter_at = time.time() + 5
                    if enter_at and time.time() >= enter_at and "pxeboot.n12>: sent" not in log:
                        try:
                            boot_vm.monitor(mon, "sendkey ret")
                        except OSError:
                            pass
                        enter_at = time.time() + 8
                    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
                    booted = marker in text
                    if vm.poll() is not None:
                        break
                    time.sleep(0.5)
                log = q.log_text()
                self.assertTrue(booted, "no %s on the serial console\nserial:\n%s\nlog:\n%s"
                                % (marker, text[-3000:], log[-6000:]))
                self.assertRegex(log, r"TFTP Inf: <[^>]*pxechn\.c32>: sent")
                self.assertRegex(log, r"TFTP Inf: <[\\/]?WIA_WDS[\\/]%s[\\/]_QUILO_[\\/]pxeboot\.n12>: sent" % HEAD)
        finally:
            if vm is not None and vm.poll() is None:
                vm.kill()
                vm.wait(10)
            if q is not None:
                q.stop()
                shutil.rmtree(q.tmp, ignore_errors=True)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
