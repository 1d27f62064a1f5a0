"""WIA_RIS assets inside the real `quilo --headless`: a stand-in XP tree becomes an asset (boot
files, winnt.sif, asset file with the expected driver records), a second start changes nothing,
and a renamed computer updates winnt.sif and the asset file's computer name only. The computer
name is the host name, so each start runs in a UTS namespace of its own with the name set; DHCP
runs in network namespaces made here."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from asset_network import NamespacePair
from quilo_harness import Quilo

END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
GUID = "{4d36e972-e325-11ce-bfc1-08002be10318}"

SETTINGS = {"QUILO": {"QUILO_Services": 0x205},
            "DHCP": {"DHCP_IP_Pool": "10.97.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0",
                     "DHCP_LeaseTime": 10, "DHCP_BootFile": "\\BM\\PXEQUILO\\BIOS\\pxequilo.0"}}

# Distribution INF: one maker decorated for 5.1 and 5.2, install sections in three spellings.
DIST_INF = ("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=" + GUID + "\r\n"
            "[Manufacturer]\r\n%Maker% = Maker, NTx86.5.1, NTx86.5.2\r\n"
            "[Maker.NTx86.5.1]\r\n"
            "%A% = A.ndi, PCI\\VEN_8086&DEV_1229&SUBSYS_00018086\r\n"
            "%B% = B.ndi, PCI\\VEN_10EC&DEV_8139\r\n"
            "[Maker.NTx86.5.2]\r\n%B% = B.ndi, PCI\\VEN_10EC&DEV_8169\r\n"
            "[A.ndi.NTx86]\r\nBusType=5\r\nCopyFiles=A.Files\r\n[A.Files]\r\ne100b325.sys,,,2\r\n"
            "[A.ndi.NTx86.Services]\r\nAddService=E100B, 2, A.Svc\r\n"
            "[B.ndi.NT]\r\nBusType=5\r\nCopyFiles=@rtl8139.sys\r\n[B.ndi.NT.Services]\r\nAddService=RTL8139, 2, B.Svc\r\n"
            "[Strings]\r\nMaker=\"Stand-in Maker\"\r\nA=\"Adapter A\"\r\nB=\"Adapter B\"\r\n")
# OEM INF, UTF-16LE: a newer driver for adapter A; its record comes first.
OEM_INF = ("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=" + GUID.upper() + "\r\n"
           "[Manufacturer]\r\nOem = Oem\r\n[Oem]\r\nA = Oem.ndi, PCI\\VEN_8086&DEV_1229\r\n"
           "[Oem.ndi]\r\nBusType=5\r\nCopyFiles=@oem100.sys\r\n[Oem.ndi.Services]\r\nAddService=OEM100, 2, S\r\n")
# Expanded from a cabinet .in_ into the scratch file.
CAB_INF = ("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=" + GUID + "\r\n"
           "[Manufacturer]\r\nC = C\r\n[C]\r\nC = C.ndi, PCI\\VEN_14E4&DEV_1677&SUBSYS_01AD1028\r\n"
           "[C.ndi]\r\nBusType=5\r\nCopyFiles=@b57xp32.sys\r\n[C.ndi.Services]\r\nAddService=b57w2k, 2, S\r\n")

EXPECTED_RECORDS = [
    (0x8086, 0x1229, 0, "OEM100", "oem100.sys"),
    (0x8086, 0x1229, 0x00018086, "E100B", "e100b325.sys"),
    (0x10EC, 0x8139, 0, "RTL8139", "rtl8139.sys"),
    (0x14E4, 0x1677, 0x01AD1028, "b57w2k", "b57xp32.sys"),
]


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def cab(path, name, data):
    work = tempfile.mkdtemp(prefix="quilo-ris-cab-")
    try:
        put(os.path.join(work, name), data)
        subprocess.run(["gcab", "-c", "-n", "-z", path, name], cwd=work, check=True, timeout=30,
                       capture_output=True)
    finally:
        shutil.rmtree(work, True)


def sif_template(computer, rel, arch):
    lines = ["[data]", 'floppyless = "1"', 'msdosinitiated = "1"', "; Needed for second stage",
             'OriSrc = "\\\\%s\\WIA_RIS_SHARE\\%s"' % (computer, rel), 'OriTyp = "4"', "LocalSourceOnCD = 1",
             "DisableAdminAccountOnDomainJoin = 1", "", "[SetupData]", 'OsLoadOptions = "/fastdetect"',
             "; Needed for first stage",
             'SetupSourceDevice = "\\Device\\LanmanRedirector\\%s\\WIA_RIS_SHARE\\%s"' % (computer, rel),
             'Architecture = "%s"' % arch, "", "[UserData]", "ComputerName = *", "", "[RemoteInstall]",
             "Repartition = no", "UseWholeDisk = no", "", "[Unattended]", "OemPreinstall = yes",
             "OemPnpDriversPath = \\Drivers\\NIC", ";DriverSigningPolicy = Ignore", ""]
    return "".join(l + "\t\r\n" for l in lines).encode()


def cstr(b, off, size):
    return b[off:off + size].split(b"\0", 1)[0].decode()


def records(data):
    first, count = struct.unpack_from("<II", data, 15)
    out, pos = [], first
    for _ in range(count):
        length, ven, dev, sub = struct.unpack_from("<HHHI", data, pos)
        svc, drv = data[pos + 10:pos + length].split(b"\0")[:2]
        out.append((ven, dev, sub, svc.decode(), drv.decode()))
        pos += length
    return out, pos


class NamedQuilo(Quilo):
    """quilo in a UTS namespace whose host name (the computer name) is given."""

    def __init__(self, hostname, **kw):
        super().__init__(**kw)
        self.hostname = hostname

    def command(self):
        cmd = super().command()
        inner = cmd[4:] if cmd[:3] == ["ip", "netns", "exec"] else cmd
        outer = cmd[:4] if inner is not cmd else []
        return outer + ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', self.hostname] + inner


class RisAssets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("gcab") is None or shutil.which("unshare") is None:
            raise unittest.SkipTest("gcab and unshare are needed")
        cls.server = cls.enterClassContext(NamespacePair("qrs", "qrc")).server

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quilo-ris-root-")
        self.temp = tempfile.mkdtemp(prefix="quilo-ris-temp-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.head = os.path.join(self.root, "WIA_RIS", "xp_32")
        i386 = os.path.join(self.head, "I386")
        put(os.path.join(i386, "NTDETECT.COM"), b"stand-in ntdetect")
        put(os.path.join(i386, "PRODSPEC.INI"),
            "[Product Specification]\r\nProduct=Stand-in XP\r\nLocalization=English\r\nServicePackNumber=2\r\n")
        put(os.path.join(i386, "BIOSINFO.INF"), "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n")
        put(os.path.join(i386, "NET.INF"), DIST_INF)
        cab(os.path.join(i386, "SETUPLDR.EX_"), "SETUPLDR.EXE", b"stand-in setup loader")
        cab(os.path.join(i386, "STARTROM.N1_"), "STARTROM.N12", b"stand-in startrom")
        cab(os.path.join(i386, "NETB57.IN_"), "NETB57.INF", CAB_INF)
        put(os.path.join(self.head, "$OEM$", "$1", "Drivers", "NIC", "oem.inf"),
            b"\xff\xfe" + OEM_INF.encode("utf-16-le"))
        self.quilo_dir = os.path.join(self.head, "_QUILO_")

    def run_once(self, hostname):
        with NamedQuilo(hostname, settings=SETTINGS, root=self.root, netns=self.server.name,
                        env={"TEMP": self.temp}) as q:
            q.wait_log(END, timeout=90)
            return q.log_text()

    def snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.quilo_dir)):
            p = os.path.join(self.quilo_dir, name)
            with open(p, "rb") as f:
                out[name] = (os.stat(p).st_mtime_ns, f.read())
        return out

    def test_prepared_then_current_then_renamed(self):
        log = self.run_once("quilo-ris-a")
        q = self.quilo_dir
        for line in ("BINL Inf: Copied\t\tOK, %s/ntdetect.com" % q,
                     "BINL Inf: Expandd\tOK, %s/ntldr" % q,
                     "BINL Inf: Expandd\tOK, %s/startrom.n12" % q,
                     "BINL Inf: Added 1 records from %s/$OEM$/$1/Drivers/NIC/oem.inf" % self.head,
                     "BINL Inf: Added 2 records from %s/I386/NET.INF" % self.head,
                     "BINL Inf: Added 1 records from %s/I386/NETB57.IN_" % self.head,
                     "BINL Inf: Created\t\tOK, %s/QuiloBINL.dat" % q,
                     "BINL Inf: QuiloBINL.dat, Platform= NTx86, Parsed INF files= 4 , Used= 3, Filed records= 4  ",
                     "BINL Inf: Created\t\tOK, %s/winnt.sif" % q):
            self.assertIn(line, log)
        self.assertEqual([l for l in log.splitlines() if "BINL Err" in l and self.head in l], [])
        files = self.snapshot()
        self.assertEqual(files["ntldr"][1], b"stand-in setup loader")
        self.assertEqual(files["startrom.n12"][1], b"stand-in startrom")
        self.assertEqual(files["ntdetect.com"][1], b"stand-in ntdetect")
        self.assertNotIn("bootfont.bin", files)
        self.assertEqual(files["winnt.sif"][1], sif_template("QUILO-RIS-A", "WIA_RIS\\xp_32", "I386"))
        data = files["QuiloBINL.dat"][1]
        self.assertEqual(data[:11], b"QUILO_BINL\0")
        self.assertEqual(struct.unpack_from("<IIII", data, 11)[:3], (3, 520, 4))
        self.assertEqual(struct.unpack_from("<I", data, 27)[0], 1)  # OEM drivers used
        self.assertEqual(cstr(data, 97, 26), "NTx86")
        self.assertEqual(cstr(data, 123, 72), "Stand-in XP")
        self.assertEqual(cstr(data, 195, 32), "5.1")
        self.assertEqual(cstr(data, 311, 70), "07/01/2001,5.1.2600.0")
        self.assertEqual(cstr(data, 381, 35), "QUILO-RIS-A")
        recs, end = records(data)
        self.assertEqual(recs, EXPECTED_RECORDS)
        self.assertEqual(end, len(data))
        self.assertFalse(os.path.exists(os.path.join(self.temp, "Quilo.tmp")))

        # A second start with the same name changes nothing.
        log = self.run_once("quilo-ris-a")
        self.assertEqual(self.snapshot(), files)
        self.assertNotIn("QuiloBINL.dat, Platform=", log)

        # A renamed computer: winnt.sif and the header's computer name, nothing else.
        log = self.run_once("renamed")
        self.assertIn("BINL Inf: Edited\t\t\tOK, %s/winnt.sif" % q, log)
        self.assertIn("BINL Inf: Updated\tOK, %s/QuiloBINL.dat" % q, log)
        renamed = self.snapshot()
        for name in ("ntldr", "startrom.n12", "ntdetect.com"):
            self.assertEqual(renamed[name], files[name], name)
        new = renamed["QuiloBINL.dat"][1]
        self.assertEqual(len(new), len(data))
        self.assertEqual(new[:381], data[:381])
        self.assertEqual(new[416:], data[416:])
        self.assertEqual(cstr(new, 381, 35), "RENAMED")
        sif = renamed["winnt.sif"][1].decode()
        self.assertIn("\\\\RENAMED\\WIA_RIS_SHARE\\WIA_RIS\\xp_32", sif)
        self.assertIn("\\Device\\LanmanRedirector\\RENAMED\\WIA_RIS_SHARE\\WIA_RIS\\xp_32", sif)
        self.assertNotIn("QUILO-RIS-A", sif)
        self.assertIn("OemPnpDriversPath = \\Drivers\\NIC", sif)


if __name__ == "__main__":
    unittest.main()
