"""The EFI menu stores inside the real `quilo --headless` on a temporary root: two stand-alone
WIM heads, one 32-bit and one 64-bit, each with its own EFI boot manager; the run lists each
only in the store of its platform, numbered from 01 in each store, with the menu's title and
the head's share; a second start leaves the stores alone; switching the 64-bit head off
empties the EFI64 store's display order and keeps the previous store as bcd.bak. Stores are
read with hivexregedit. DHCP runs in network namespaces made here."""
import os
import re
import shutil
import sys
import tempfile
import unittest

from quilo_harness import NetNS, Quilo, veth_pair

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_wds_assets import make_wim, pe_tree, run, write  # noqa: E402

SERVER = "10.95.0.1"
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
MGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
LOADER = "{5155494C-4F5F-424F-4F54-5F4D454E55%02d}"


def settings():
    return {"QUILO": {"QUILO_Services": 0x205},
            "DHCP": {"DHCP_IP_Pool": "10.95.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0",
                     "DHCP_LeaseTime": 10, "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0"}}


def read_store(path):
    """{key: {value name: text}} from hivexregedit, strings shown as text."""
    export = run(["hivexregedit", "--export", "--unsafe-printable-strings", path, "\\"])
    keys, key = {}, None
    for line in export.splitlines():
        m = re.match(r"^\[\\?(.*)\]$", line)
        if m:
            key = m.group(1)
            keys[key] = {}
        elif line.startswith('"') and key is not None:
            name, _, value = line[1:].partition('"=')
            keys[key][name] = value
    return keys


def utf16_hex(text):
    return ",".join("%02x" % b for b in text.encode("utf-16-le"))


class BcdStores(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = NetNS("qxs").__enter__()
        cls.client = NetNS("qxc").__enter__()
        veth_pair(cls.server, cls.client, SERVER + "/24", "10.95.0.2/32")

    @classmethod
    def tearDownClass(cls):
        cls.client.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="quilo-bcd-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "root")
        self.temp = os.path.join(self.base, "temp")
        os.makedirs(self.temp)
        tree = os.path.join(self.base, "tree")
        pe_tree(tree, "pe")
        for head, name, arch in (("small64", "Small Sixty-Four", 9), ("small32", "Small Thirty-Two", 0)):
            d = os.path.join(self.root, "WIA_WDS", head)
            write(os.path.join(d, "boot.sdi"), "sdi")
            make_wim(os.path.join(d, head + ".wim"), [(tree, name, arch, 6, 3)], 1)

    def start(self):
        q = Quilo(settings=settings(), root=self.root, netns=self.server.name, env={"TEMP": self.temp})
        q.start()
        self.addCleanup(q.stop)
        q.wait_log(END, timeout=90)
        log = q.log_text()
        q.stop()
        return log

    def store(self, platform):
        return os.path.join(self.root, "BM", "MICROSOFT", platform, "bcd")

    def test_each_platform_lists_its_own_heads(self):
        log = self.start()
        self.assertNotIn("BINL Err", log)
        computer = None
        for platform, head, label in (("EFI32", "small32", "Small Thirty-Two, x86"),
                                      ("EFI64", "small64", "Small Sixty-Four, AMD64")):
            with self.subTest(platform=platform):
                s = read_store(self.store(platform))
                objects = "Objects\\"
                mgr = s[objects + MGR + "\\Elements\\12000004"]["Element"]
                self.assertEqual(mgr, 'str(1):"Quilo v3.2.0 multi-OS PXE Boot/Install Menu (%s)"' % platform)
                order = s[objects + MGR + "\\Elements\\24000001"]["Element"]
                self.assertEqual(order, "hex(7):" + utf16_hex(LOADER % 1 + "\0\0"))
                loader = objects + LOADER % 1 + "\\Elements\\"
                self.assertEqual(s[loader + "12000004"]["Element"], 'str(1):"  1) %s"' % label)
                options = s[loader + "12000030"]["Element"]
                m = re.match(r'^str\(1\):"QUILO_WIA_PATH=\\\\([^\\]+)\\WIA_WDS_SHARE\\%s"$' % head, options)
                self.assertTrue(m, options)
                computer = computer or m.group(1)
                self.assertEqual(m.group(1), computer)
                self.assertIn(utf16_hex("\\WIA_WDS\\%s\\%s.wim\0" % (head, head)), s[loader + "11000001"]["Element"])
                self.assertNotIn(objects + LOADER % 2, s)
                self.assertEqual(s[objects + "{ae5534e0-a924-466c-b836-758539a3ee3a}\\Elements\\32000004"]["Element"],
                                 'str(1):"\\BM\\MICROSOFT\\boot.sdi"')

        # Nothing changed: the stores stay as they are.
        before = {p: os.stat(self.store(p)).st_mtime_ns for p in ("EFI32", "EFI64")}
        log = self.start()
        self.assertNotIn("BINL Err", log)
        self.assertEqual({p: os.stat(self.store(p)).st_mtime_ns for p in ("EFI32", "EFI64")}, before)

        # Switching the 64-bit head off hides its entry: the EFI64 store is rebuilt without it.
        with open(self.store("EFI64"), "rb") as f:
            previous = f.read()
        os.rename(os.path.join(self.root, "WIA_WDS", "small64"), os.path.join(self.root, "WIA_WDS", "off_small64"))
        log = self.start()
        self.assertNotIn("BINL Err", log)
        s = read_store(self.store("EFI64"))
        self.assertEqual(s["Objects\\" + MGR + "\\Elements\\24000001"]["Element"], "hex(7):00,00")
        self.assertNotIn("Objects\\" + LOADER % 1, s)
        with open(self.store("EFI64") + ".bak", "rb") as f:
            self.assertEqual(f.read(), previous)
        self.assertFalse(os.path.exists(os.path.join(self.temp, "bcd_x64")))
        self.assertFalse(os.path.exists(os.path.join(self.temp, "bcd_x86")))


if __name__ == "__main__":
    unittest.main()
