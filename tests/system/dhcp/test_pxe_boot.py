"""A real PXE boot: QEMU's iPXE ROM on a tap device in a namespace gets its address and boot
file from Quilo, loads pxelinux.0 over Quilo's TFTP and reads its menu."""
import os
import shutil
import subprocess
import time
import unittest

from quilo_harness import NetNS, Quilo

QEMU = "/usr/bin/qemu-system-x86_64"
ROM = "/usr/lib/ipxe/qemu/pxe-e1000.rom"
PXELINUX = "/usr/lib/PXELINUX/pxelinux.0"
LDLINUX = "/usr/lib/syslinux/modules/bios/ldlinux.c32"
MENU = """DEFAULT quilo
PROMPT 0
TIMEOUT 50
SAY Quilo test menu
LABEL quilo
  LOCALBOOT 0
"""


@unittest.skipUnless(all(os.path.exists(p) for p in (QEMU, ROM, PXELINUX, LDLINUX)),
                     "qemu-system-x86, ipxe-qemu, pxelinux and syslinux-common are needed")
class PxeBoot(unittest.TestCase):
    def test_qemu_boots_pxelinux_and_reads_its_menu(self):
        with NetNS("qpx") as ns:
            ns.exec(["ip", "tuntap", "add", "dev", "tapq", "mode", "tap"])
            ns.exec(["ip", "addr", "add", "10.66.0.1/24", "dev", "tapq"])
            ns.exec(["ip", "link", "set", "tapq", "up"])
            settings = {"QUILO": {"QUILO_Services": 5},
                        "DHCP": {"DHCP_IP_Pool": "10.66.0.50", "DHCP_PoolSize": 10,
                                 "DHCP_IP_Mask": "255.255.255.0", "DHCP_BootFile": "pxelinux.0",
                                 "DHCP_LeaseTime": 10}}
            q = Quilo(settings=settings, netns=ns.name, log_level=20)
            shutil.copy(PXELINUX, q.root)
            shutil.copy(LDLINUX, q.root)
            os.makedirs(os.path.join(q.root, "pxelinux.cfg"))
            with open(os.path.join(q.root, "pxelinux.cfg", "default"), "w") as f:
                f.write(MENU)
            with q:
                time.sleep(1.5)
                vm = ns.popen([QEMU, "-nographic", "-monitor", "none", "-serial", "null",
                               "-accel", "tcg", "-m", "128", "-no-reboot", "-boot", "n",
                               "-netdev", "tap,id=n0,ifname=tapq,script=no,downscript=no",
                               "-device", "e1000,netdev=n0,mac=52:54:00:51:00:01,romfile=" + ROM],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
                try:
                    q.wait_log(r"DHCP Inf: Rcvd DHCPDISCOVER from IP 0\.0\.0\.0, MAC [^,]*52:54:00:51:00:01, "
                               r"ClassID \"PXEClient\", Arch \"Intel x86PC\", iPXE/gPXE", timeout=60)
                    q.wait_log(r"DHCP Inf: Address 10\.66\.0\.5\d is being ACKED", timeout=60)
                    q.wait_log(r"TFTP Inf: <[^>]*pxelinux\.0>: sent", timeout=90)
                    q.wait_log(r"TFTP Inf: <[^>]*pxelinux\.cfg[\\/]default>: sent", timeout=120)
                finally:
                    vm.kill()
                    vm.wait(10)


if __name__ == "__main__":
    unittest.main()
