"""WIA_WDS assets inside the real `quilo --headless` on a temporary root: a Windows install tree
(type 0), a legacy tree with a Windows PE image (type 1) and a stand-alone WIM (type 2) made from
small captured WIMs become assets with their _QUILO_ files, edited boot images that hold the
injected files and asset stores; a second start changes nothing; a new WIA_WDS\\Unattend.ini
re-injects types 0 and 1; the stand-alone WIM gets its edited copy only once a file is added
under $OEM$\\$Boot$\\$1. DHCP runs in network namespaces made here."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from asset_network import NamespacePair
from quilo_harness import Quilo

END = r"BINL Inf: Preparation/Maintenance procedures \"End\""


def settings():
    return {"QUILO": {"QUILO_Services": 0x205},
            "DHCP": {"DHCP_IP_Pool": "10.97.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0",
                     "DHCP_LeaseTime": 10, "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0"}}


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, check=True).stdout


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pe_tree(d, marker):
    write(os.path.join(d, "Windows/System32/winpeshl.exe"), "shell " + marker)
    write(os.path.join(d, "Windows/Boot/PXE/pxeboot.n12"), "pxeboot " + marker)
    write(os.path.join(d, "Windows/Boot/PXE/bootmgr.exe"), "bootmgr " + marker)
    write(os.path.join(d, "Windows/Boot/EFI/bootmgfw.efi"), "bootmgfw " + marker)


def make_wim(wim, images, boot):
    """images: (tree, name, arch, major, minor); boot: the boot index."""
    for i, (tree, name, arch, major, minor) in enumerate(images, 1):
        run(["wimlib-imagex", "capture" if i == 1 else "append", tree, wim, "Image%d" % i, "--no-acls"])
        run(["wimlib-imagex", "info", wim, str(i), "--image-property", "NAME=" + name,
             "--image-property", "WINDOWS/ARCH=%d" % arch, "--image-property", "WINDOWS/VERSION/MAJOR=%d" % major,
             "--image-property", "WINDOWS/VERSION/MINOR=%d" % minor])
    run(["wimlib-imagex", "info", wim, str(boot), "--boot"])


def wim_listing(wim, image):
    return run(["wimlib-imagex", "dir", wim, str(image)]).splitlines()


def asset_header(path):
    with open(path, "rb") as f:
        b = f.read()
    text = lambda off, size: b[off:off + size].split(b"\0")[0].decode("latin-1")  # noqa: E731
    return {"size": len(b), "magic": b[:11], "version": struct.unpack_from("<I", b, 11)[0],
            "platform": text(97, 26), "name": text(123, 72), "os": text(195, 32), "computer": text(381, 35)}


def snapshot(root):
    """mtime and bytes of every file below the _QUILO_ directories and of astamp.dat."""
    out = {}
    for d, _, files in os.walk(os.path.join(root, "WIA_WDS")):
        if "_QUILO_" not in d:
            continue
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[p] = (os.stat(p).st_mtime_ns, fh.read())
    return out


def errors(log):
    """The log's error lines, without their time stamps."""
    return [line.split("] ", 1)[-1] for line in log.splitlines() if "BINL Err" in line]


class WdsAssets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = cls.enterClassContext(NamespacePair("qws", "qwc")).server

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="quilo-wds-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "root")
        self.temp = os.path.join(self.base, "temp")
        os.makedirs(self.temp)
        self.wds = os.path.join(self.root, "WIA_WDS")
        trees = os.path.join(self.base, "trees")
        for marker in ("pe", "setup64", "setup32"):
            pe_tree(os.path.join(trees, marker), marker)
        # Type 0: a Windows install tree.
        w10 = os.path.join(self.wds, "w10")
        write(os.path.join(w10, "boot/bcd"), "bcd")
        write(os.path.join(w10, "boot/boot.sdi"), "sdi")
        os.makedirs(os.path.join(w10, "sources"))
        make_wim(os.path.join(w10, "sources/boot.wim"),
                 [(os.path.join(trees, "pe"), "Microsoft Windows PE (x64)", 9, 10, 0),
                  (os.path.join(trees, "setup64"), "Microsoft Windows Setup (x64)", 9, 10, 0)], 2)
        make_wim(os.path.join(w10, "sources/install.wim"),
                 [(os.path.join(trees, "pe"), "Windows 10 Pro", 9, 10, 0),
                  (os.path.join(trees, "pe"), "Windows 10 Home", 9, 10, 0)], 0)
        # Type 1: a legacy tree with a 32-bit Windows PE image.
        xp = os.path.join(self.wds, "xp")
        write(os.path.join(xp, "I386/PRODSPEC.INI"), "[Product Specification]\r\nProduct=Windows XP Professional\r\n")
        write(os.path.join(xp, "I386/BIOSINFO.INF"), "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n")
        write(os.path.join(xp, "boot.sdi"), "sdi")
        make_wim(os.path.join(xp, "boot.wim"),
                 [(os.path.join(trees, "pe"), "Microsoft Windows PE (x86)", 0, 6, 1),
                  (os.path.join(trees, "setup32"), "Microsoft Windows Setup (x86)", 0, 6, 1)], 2)
        # Type 2: a stand-alone WIM.
        rescue = os.path.join(self.wds, "rescue")
        write(os.path.join(rescue, "boot.sdi"), "sdi")
        make_wim(os.path.join(rescue, "rescue.wim"), [(os.path.join(trees, "pe"), "Rescue Kit", 9, 6, 3)], 1)

    def start(self):
        q = Quilo(settings=settings(), root=self.root, netns=self.server.name, env={"TEMP": self.temp})
        self.addCleanup(q.dispose)
        q.start()
        q.wait_log(END, timeout=90)
        return q

    def quilo(self, head, *parts):
        return os.path.join(self.wds, head, "_QUILO_", *parts)

    def assert_store(self, head, computer, wim, sdi):
        """The asset store names the share, the WIM (inside the RAM disk device blob) and the SDI."""
        store = self.quilo(head, "boot", "bcd")
        self.assertTrue(os.path.isfile(store), store)
        export = run(["hivexregedit", "--export", "--unsafe-printable-strings", store, "\\"])
        self.assertIn('str(1):"QUILO_WIA_PATH=\\\\%s\\WIA_WDS_SHARE\\%s"' % (computer, head), export)
        self.assertIn(",".join("%02x" % b for b in wim.encode("utf-16-le")), export)
        self.assertIn('str(1):"%s"' % sdi, export)

    def test_assets_injection_and_restarts(self):
        q = self.start()
        log = q.log_text()
        q.stop()
        # An install tree among the assets makes the run check WIA_WDS_SHARE, which this host
        # does not define: that is the only error.
        self.assertEqual(errors(log), ["BINL Err: WIA_WDS_SHARE wrong setup; 127.0.0.1:445 SMB share not found"])
        computer = asset_header(self.quilo("w10", "QuiloBINL.dat"))["computer"]
        self.assertTrue(computer)
        expected = {"w10": ("AMD64", "Windows 10", "10.0"), "xp": ("NTx86", "Windows XP Professional", "5.1"),
                    "rescue": ("AMD64", "Rescue Kit", "6.3")}
        for head, (platform, name, version) in expected.items():
            h = asset_header(self.quilo(head, "QuiloBINL.dat"))
            self.assertEqual((h["size"], h["magic"], h["version"]), (520, b"QUILO_BINL\0", 3), head)
            self.assertEqual((h["platform"], h["name"], h["os"]), (platform, name, version), head)
            for f in ("pxeboot.n12", "bootmgr.exe", "bootmgfw.efi"):
                self.assertTrue(os.path.isfile(self.quilo(head, f)), (head, f))
            edited = "" if head == "rescue" else "\\_QUILO_\\boot"
            wim = "\\WIA_WDS\\%s%s\\%s" % (head, edited, "rescue.wim" if head == "rescue" else "QuiloBoot.wim")
            self.assert_store(head, computer, wim, "\\WIA_WDS\\%s%s\\boot.sdi" % (head, edited))
        for head, client in (("w10", "setup64"), ("xp", "setup32")):
            wim = self.quilo(head, "boot", "QuiloBoot.wim")
            listing = wim_listing(wim, 2)
            for p in ("/Windows/System32/QuiloPENet.exe", "/Windows/System32/Winpeshl.ini", "/Quilo.txt"):
                self.assertIn(p, listing, head)
            self.assertIn("BINL Inf: Injected\tOK, %s  Added [2]\\Windows\\System32\\QuiloPENet.exe" % wim, log)
            with open(self.quilo(head, "pxeboot.n12")) as f:
                self.assertEqual(f.read(), "pxeboot " + client)
        self.assertFalse(os.path.exists(self.quilo("rescue", "boot", "Quilorescue.wim")))
        self.assertFalse(os.path.exists(self.quilo("rescue", "boot", "boot.sdi")))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "BM/MICROSOFT/boot.sdi")))

        # A second start changes nothing.
        before = snapshot(self.root)
        q = self.start()
        log = q.log_text()
        q.stop()
        self.assertNotIn("Injected", log)
        self.assertEqual([e for e in errors(log) if "_SHARE" not in e], [])
        self.assertEqual(snapshot(self.root), before)

        # A class-wide Unattend.ini re-injects the two install types, not the stand-alone WIM.
        write(os.path.join(self.wds, "Unattend.ini"), "[windowsPE-Setup-Login-Credentials]\r\nUsername=install\r\n")
        q = self.start()
        log = q.log_text()
        q.stop()
        for head in ("w10", "xp"):
            wim = self.quilo(head, "boot", "QuiloBoot.wim")
            self.assertIn("BINL Inf: Injected\tOK, %s  Added [2]\\Unattend.ini" % wim, log)
            self.assertIn("/Unattend.ini", wim_listing(wim, 2))
        self.assertNotIn("Quilorescue.wim", log)

        # A file under $OEM$\$Boot$\$1 makes the stand-alone WIM's edited copy and switches its store.
        write(os.path.join(self.wds, "rescue", "$OEM$", "$Boot$", "$1", "tools", "probe.exe"), "probe")
        q = self.start()
        log = q.log_text()
        q.stop()
        edited = self.quilo("rescue", "boot", "Quilorescue.wim")
        listing = wim_listing(edited, 1)
        self.assertIn("/tools/probe.exe", listing)
        self.assertIn("/Quilo.txt", listing)
        self.assertNotIn("/Windows/System32/QuiloPENet.exe", listing)
        self.assertTrue(os.path.isfile(self.quilo("rescue", "boot", "boot.sdi")))
        self.assertIn("BINL Inf: Created\t\tOK, %s " % self.quilo("rescue", "boot", "bcd"), log)
        self.assert_store("rescue", computer, "\\WIA_WDS\\rescue\\_QUILO_\\boot\\Quilorescue.wim",
                          "\\WIA_WDS\\rescue\\_QUILO_\\boot\\boot.sdi")
        self.assertNotIn(self.quilo("w10", "boot", "QuiloBoot.wim"), log)


if __name__ == "__main__":
    unittest.main()
