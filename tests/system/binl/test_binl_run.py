"""The BINL run inside the real `quilo --headless` on a temporary root: what an empty repository
gets, that a second start rewrites nothing, that a lost astamp.dat edits every menu once, that a
head directory with a space is reported, and that with TFTP off the run aborts, writes nothing
and DHCP answers again afterwards. DHCP runs in network namespaces made here."""
import os
import shutil
import sys
import tempfile
import unittest

from quilo_harness import NetNS, Quilo, veth_pair

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dhcp"))
from dhcp_env import probe  # noqa: E402

SERVER = "10.98.0.1"
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
PLATFORMS = ("BIOS", "EFI32", "EFI64")
ASSET = ("[PXEQUILO_MENU_ENTRY]\r\nasset=Debian\r\nplatform=x86_64\r\n"
         "kernel_bios=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\nappend_bios=console=ttyS0 m=$HEAD_DIR$\r\n")


def settings(services):
    return {"QUILO": {"QUILO_Services": services},
            "DHCP": {"DHCP_IP_Pool": "10.98.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0",
                     "DHCP_LeaseTime": 10, "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0"}}


def tracked(root):
    """mtime and bytes of the menus, asset files and astamp.dat."""
    out = {}
    paths = [os.path.join(root, "astamp.dat")]
    paths += [os.path.join(root, "BM", "PXEQUILO", p, "pxequilo.cfg", "menu.def") for p in PLATFORMS]
    for d, _, files in os.walk(os.path.join(root, "NWA_PXE")):
        paths += [os.path.join(d, f) for f in files if f == "QuiloBINL.dat"]
    for p in paths:
        with open(p, "rb") as f:
            out[p] = (os.stat(p).st_mtime_ns, f.read())
    return out


class BinlRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = NetNS("qbs").__enter__()
        cls.client = NetNS("qbc").__enter__()
        cls.s_if, cls.c_if = veth_pair(cls.server, cls.client, SERVER + "/24", "10.98.0.2/32")

    @classmethod
    def tearDownClass(cls):
        cls.client.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quilo-binl-root-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def start(self, services=0x205):
        q = Quilo(settings=settings(services), root=self.root, netns=self.server.name)
        q.start()
        self.addCleanup(q.stop)
        return q

    def test_empty_repository_then_unchanged_restarts_and_lost_stamp(self):
        os.makedirs(os.path.join(self.root, "NWA_PXE", "deb"))
        with open(os.path.join(self.root, "NWA_PXE", "deb", "QuiloAsset.inf"), "w") as f:
            f.write(ASSET)
        os.makedirs(os.path.join(self.root, "NWA_PXE", "with space"))
        q = self.start()
        q.wait_log(END, timeout=60)
        log = q.log_text()
        self.assertIn('BINL Err: Head dir "%s/NWA_PXE/with space" contains spaces and/or invalid characters; '
                      'Skipped' % self.root, log)
        for p in PLATFORMS:
            cfg = os.path.join(self.root, "BM", "PXEQUILO", p, "pxequilo.cfg")
            with open(os.path.join(cfg, "F1"), "rb") as f:
                f1 = f.read()
            self.assertEqual(len(f1), 445)
            self.assertEqual(f1[:2], b"\x19\x0c")
            self.assertIn("BINL Inf: Created\t\tOK, %s/menu.def" % cfg, log)
        self.assertEqual(os.path.getsize(os.path.join(self.root, "astamp.dat")), 4)
        for name in ("QuiloEULA.txt", "WIA_RIS/QuiloReadme.txt", "WIA_WDS/QuiloReadme.txt",
                     "NWA_PXE/QuiloReadme.txt", "BM/PXEQUILO/BIOS/pxequilo.0", "BM/PXEQUILO/EFI64/pxequilo.efi",
                     "BM/PXEQUILO/EFI64/ldlinux.e64", "BM/PXEQUILO/BIOS/pxelinux.cfg/default"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, name)), name)
        with open(os.path.join(self.root, "BM/PXEQUILO/BIOS/pxequilo.cfg/menu.def"), "rb") as f:
            self.assertIn(b"LABEL   NWA_PXE\\deb\\\r\n   menu label   ^  1) Debian, x86_64\r\n"
                          b"   kernel       ::NWA_PXE/deb/vmlinuz\r\n   append       console=ttyS0 m=deb\r\n",
                          f.read())
        q.stop()
        # The second start clears the new asset file's fresh mark; a third finds nothing to do.
        q = self.start()
        q.wait_log(END, timeout=60)
        q.stop()
        before = tracked(self.root)
        q = self.start()
        q.wait_log(END, timeout=60)
        self.assertNotIn("Edited", q.log_text())
        self.assertNotIn("Created", q.log_text())
        q.stop()
        self.assertEqual(tracked(self.root), before)
        # A lost repository stamp edits every menu once.
        os.unlink(os.path.join(self.root, "astamp.dat"))
        q = self.start()
        q.wait_log(END, timeout=60)
        self.assertEqual(q.log_text().count("BINL Inf: Edited\t\t\tOK, "), 3)
        q.stop()

    def test_tftp_off_aborts_writes_nothing_and_dhcp_answers(self):
        q = self.start(services=0x204)
        q.wait_log(r"BINL Err: ABORT, Quilo's TFTP service is Off", timeout=30)
        self.assertEqual(os.listdir(self.root), [])
        answers = probe(self.client, self.c_if, [{"mac": "02:b1:00:00:00:01", "wait": 3}])
        self.assertEqual(len(answers[0]), 1, answers)
        q.stop()
        self.assertIn("Thread Inf: BINL thread ends here", q.log_text())


if __name__ == "__main__":
    unittest.main()
