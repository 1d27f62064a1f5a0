"""Boot-manager modes in the real `quilo --headless` on a temporary root, with a stand-in
Microsoft boot manager (a mingw-w64 image carrying a BOOTMGR.XSL, a MUI resource and a version)
in BM/MICROSOFT/EFI64 and EFI32: mode 2 keeps a reference copy, edits the working copy's
stylesheet once and the next run changes nothing; mode 3 puts the pristine copy back, over an
edited copy and in place of a missing one. DHCP runs in network namespaces made here."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from quilo_harness import SOURCE, NetNS, Quilo, veth_pair

SERVER = "10.97.0.1"
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
PLATFORMS = ("EFI64", "EFI32")
FIXTURE = os.path.join(SOURCE, "tests", "formats", "pe_fixture")
TOOLS = ("x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-gcc", "wrestool")


def settings(mode):
    return {"QUILO": {"QUILO_Services": 0x205},
            "DHCP": {"DHCP_IP_Pool": "10.97.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0",
                     "DHCP_LeaseTime": 10, "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0",
                     "DHCP_BINL_BM_Mode": mode}}


def build_stand_in(work):
    """A pristine boot manager stand-in built with mingw-w64; its path."""
    with open(os.path.join(FIXTURE, "fixture.rc.in")) as f:
        rc = f.read()
    rc = (rc.replace("@VER@", "10,0,19041,1").replace("@DIR@", FIXTURE)
          .replace("@XSL_LINE@", '"BOOTMGR.XSL" 23 "%s/bootmgr.xsl"' % FIXTURE))
    with open(os.path.join(work, "bm.rc"), "w") as f:
        f.write(rc)
    subprocess.run(["x86_64-w64-mingw32-windres", os.path.join(work, "bm.rc"), "-O", "coff", "-o",
                    os.path.join(work, "bm.o")], check=True, timeout=60)
    out = os.path.join(work, "bootmgfw.efi")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-s", os.path.join(FIXTURE, "main.c"), os.path.join(work, "bm.o"),
                    "-o", out], check=True, timeout=60)
    return out


def resources(path):
    return subprocess.run(["wrestool", "-l", path], capture_output=True, text=True, timeout=30).stdout


def stylesheet(path):
    return subprocess.run(["wrestool", "-x", "--raw", "--type=23", "--name=BOOTMGR.XSL", path], capture_output=True,
                          timeout=30).stdout


def state(root):
    """Bytes and mtime of every file under BM/MICROSOFT."""
    out = {}
    top = os.path.join(root, "BM", "MICROSOFT")
    for d, _, files in os.walk(top):
        for name in files:
            p = os.path.join(d, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, top)] = (os.stat(p).st_mtime_ns, f.read())
    return out


@unittest.skipIf(any(shutil.which(t) is None for t in TOOLS), "needs mingw-w64 and icoutils: %s" % (TOOLS,))
class BootManagerModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = NetNS("qms").__enter__()
        cls.client = NetNS("qmc").__enter__()
        veth_pair(cls.server, cls.client, SERVER + "/24", "10.97.0.2/32")
        cls.work = tempfile.mkdtemp(prefix="quilo-bm-fixture-")
        cls.pristine_path = build_stand_in(cls.work)
        with open(cls.pristine_path, "rb") as f:
            cls.pristine = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)
        cls.client.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quilo-bm-root-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for p in PLATFORMS:
            d = os.path.join(self.root, "BM", "MICROSOFT", p)
            os.makedirs(d)
            shutil.copyfile(self.pristine_path, os.path.join(d, "bootmgfw.efi"))

    def working(self, p):
        return os.path.join(self.root, "BM", "MICROSOFT", p, "bootmgfw.efi")

    def run_once(self, mode):
        """One start and its BINL run; the log."""
        q = Quilo(settings=settings(mode), root=self.root, netns=self.server.name)
        q.start()
        try:
            q.wait_log(END, timeout=90)
        finally:
            q.stop()
        return q.log_text()

    def test_mode2_edits_once_then_mode3_restores(self):
        log = self.run_once(2)
        for p in PLATFORMS:
            w = self.working(p)
            self.assertIn("BINL Warn: Recovering erased %s.org" % w, log)
            with open(w + ".org", "rb") as f:
                self.assertEqual(f.read(), self.pristine)
            listing = resources(w)
            self.assertNotIn("MUI", listing)
            self.assertIn("--type=16 --name=1", listing)
            xsl = stylesheet(w)
            self.assertEqual(xsl[:2], b"\xff\xfe", p)
            text = xsl[2:].decode("utf-16-le")
            self.assertIn("Quilo %s</footer>" % p, text)
            self.assertIn("This BOOTMGR.XSL resource has been edited by Quilo v3.2.0", text)
        self.assertNotIn("Editing resource", log)
        self.assertNotIn("Unavailable Boot Manager", log)

        # The edited copies are recognised: the next run edits nothing.
        before = state(self.root)
        log = self.run_once(2)
        self.assertNotIn("BINL Warn", log)
        self.assertNotIn("Editing resource", log)
        self.assertEqual(state(self.root), before)

        # Mode 3 replaces the edited copy (read-only stays read-only) and recreates a missing one.
        os.chmod(self.working("EFI64"), 0o444)
        os.unlink(self.working("EFI32"))
        log = self.run_once(3)
        self.assertIn("BINL Inf: BM_mode=3, updating %s" % self.working("EFI64"), log)
        self.assertIn("BINL Inf: BM_mode=3, recreating missing %s" % self.working("EFI32"), log)
        for p in PLATFORMS:
            with open(self.working(p), "rb") as f:
                self.assertEqual(f.read(), self.pristine, p)
        self.assertFalse(os.stat(self.working("EFI64")).st_mode & 0o200)
        # And a pristine copy in mode 3 is left alone.
        before = state(self.root)
        log = self.run_once(3)
        self.assertNotIn("BM_mode=3", log)
        self.assertEqual(state(self.root), before)


if __name__ == "__main__":
    unittest.main()
