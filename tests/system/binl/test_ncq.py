"""Network-card queries over the proxyDHCP socket (port 4011) of the real `quilo --headless`, from
a client in a network namespace of its own: a query during the BINL run is ignored and its retry
answered with the driver, which is then in I386; an unknown adapter, an unknown source and a
switched-off head get the negative answer and their log lines; 1,000 queries in a burst keep the
answer threads bounded and the service answering. The asset file is written here."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from quilo_harness import NetNS, Quilo, veth_pair

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
SERVER = "10.96.0.1"
CLIENT = "10.96.0.2"
END = r"BINL Inf: Preparation/Maintenance procedures \"End\""
MAX_ANSWER_THREADS = 16


def computer():
    return socket.gethostname().split(".")[0][:15].upper()


def ori_src(head):
    return "\\\\%s\\WIA_RIS_SHARE\\WIA_RIS\\%s" % (computer(), head)


def asset_file(records):
    head = bytearray(520)
    head[0:11] = b"QUILO_BINL\0"
    struct.pack_into("<IIII", head, 11, 3, 520, len(records), 0)
    head[97:102] = b"NTx86"
    out = bytes(head)
    for vendor, device, service, driver in records:
        body = struct.pack("<HHI", vendor, device, 0) + service.encode() + b"\0" + driver.encode() + b"\0"
        out += struct.pack("<H", len(body) + 2) + body
    return out


def wide(text):
    return text.encode("latin-1").decode("latin-1").encode("utf-16-le") + b"\0\0"


def positive_ncr(vendor, device, driver, service):
    dev = wide("PCI\\VEN_%04X&DEV_%04X" % (vendor, device))
    drv, svc = wide(driver), wide(service)
    params = b"Description\0" b"2\0" b"Ris NIC Card\0" b"Characteristics\0" b"1\0" b"132\0" \
             b"BusType\0" b"1\0" b"5\0" b"\0"
    off_drv = 36 + len(dev)
    off_svc = off_drv + len(drv)
    off_par = off_svc + len(svc)
    total = off_par + len(params) + 2
    return struct.pack("<4sIIIIIIII", b"\x82NCR", total, 0, 2, 36, off_drv, off_svc, 62, off_par) + \
        dev + drv + svc + params + b"\0\0"


NET_GUID = "{4D36E972-E325-11CE-BFC1-08002BE10318}"


def net_inf(adapters):
    """A Net INF naming (vendor, device, driver, service) adapters, one install section each."""
    s = ("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=%s\r\n"
         "[Manufacturer]\r\n%%Maker%% = Models\r\n[Models]\r\n" % NET_GUID)
    for i, (vendor, device, _, _) in enumerate(adapters):
        s += "Adapter %d = Inst%d, PCI\\VEN_%04X&DEV_%04X\r\n" % (i, i, vendor, device)
    for i, (_, _, driver, service) in enumerate(adapters):
        s += "[Inst%d.NT]\r\nBusType = 5\r\nCopyFiles = @%s\r\n" % (i, driver)
        s += "[Inst%d.NT.Services]\r\nAddService = %s, 2, Svc\r\n" % (i, service)
    return (s + "[Strings]\r\nMaker = \"Stand-in Maker\"\r\n").encode()


def make_cab(cab, name, data):
    work = tempfile.mkdtemp(prefix="quilo-ncq-cab-")
    try:
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        subprocess.run(["gcab", "-c", "-n", "-z", cab, name], cwd=work, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, True)


NEGATIVE = b"\x82NCR" + struct.pack("<II", 4, 0xC000000D)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class NcqOverProxyDhcp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = NetNS("qns").__enter__()
        cls.client = NetNS("qnc").__enter__()
        veth_pair(cls.server, cls.client, SERVER + "/24", CLIENT + "/24")

    @classmethod
    def tearDownClass(cls):
        cls.client.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quilo-ncq-root-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def query(self, vendor, device, head, wait=3):
        r = self.client.exec([PY, os.path.join(HERE, "ncq_client.py"), SERVER, "query", "%x" % vendor,
                              "%x" % device, ori_src(head), str(wait)], timeout=wait + 30)
        return [bytes.fromhex(h) for h in json.loads(r.stdout.strip().splitlines()[-1])["replies"]]

    def raw(self, data, wait=2):
        r = self.client.exec([PY, os.path.join(HERE, "ncq_client.py"), SERVER, "raw", data.hex(), str(wait)],
                             timeout=wait + 30)
        return [bytes.fromhex(h) for h in json.loads(r.stdout.strip().splitlines()[-1])["replies"]]

    def test_queries_answers_and_burst(self):
        e1000 = (0x8086, 0x100E, "E1000", "e1000.sys")
        self.write("WIA_RIS/xp/_QUILO_/QuiloBINL.dat",
                   asset_file([(0x10EC, 0x8139, "RTL8139", "rtl8139.sys"), e1000]))
        self.write("WIA_RIS/xp/$OEM$/$1/Drivers/NIC/e1000.sys", b"OEM e1000 driver")
        os.makedirs(os.path.join(self.root, "WIA_RIS", "xp", "I386"))
        self.write("WIA_RIS/off_w2k/_QUILO_/QuiloBINL.dat", asset_file([e1000]))
        self.write("WIA_RIS/off_w2k/I386/e1000.sys", b"never served")
        settings = {"QUILO": {"QUILO_Services": 0x301, "QUILO_ConsolePassword": "pw-ncq"}}
        q = Quilo(settings=settings, root=self.root, netns=self.server.name)
        q.start()
        self.addCleanup(q.stop)

        # The BINL run (which begins 3 s after the start) has not ended: the query is dropped, not
        # answered. A machine so slow that the run ended already cannot show this.
        if "Preparation/Maintenance procedures" not in q.log_text():
            self.assertEqual(self.query(0x8086, 0x100E, "xp", wait=2), [])
            q.wait_log(END, timeout=90)
            self.assertNotIn("VEN=8086", q.log_text())
        else:
            print("the BINL run ended before the first query: not checked", file=sys.stderr)
        q.wait_log(END, timeout=90)

        # A console watching: each step reaches it as a 556-byte record.
        console = self.server.popen([PY, os.path.join(HERE, "ncq_console.py"), str(q.console_port()), "pw-ncq",
                                     "4", "30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: console.poll() is None and console.kill())
        self.assertEqual(console.stdout.readline().strip(), "ready", console.stderr.read() if console.poll() else "")

        # The retry: answered with the OEM driver, which is now in I386.
        replies = self.query(0x8086, 0x100E, "xp")
        self.assertEqual(replies, [positive_ncr(0x8086, 0x100E, "e1000.sys", "E1000")], q.log_text()[-3000:])
        with open(os.path.join(self.root, "WIA_RIS/xp/I386/e1000.sys"), "rb") as f:
            self.assertEqual(f.read(), b"OEM e1000 driver")
        q.wait_log(r"BINL Inf: Net driver found, VEN=8086 DEV=100E SvcBinary=e1000\.sys SvcName=E1000 "
                   r"OriSrc=" + ori_src("xp").replace("\\", r"\\"))

        cases = [
            ("unknown adapter", 0x1234, 0x5678, "xp", None),
            ("unknown source", 0x8086, 0x100E, "nt4", "BINL Err: Matching WIA_RIS data not found"),
            ("switched-off head", 0x8086, 0x100E, "off_w2k", "BINL Err: Matching WIA_RIS data not found"),
        ]
        for name, vendor, device, head, line in cases:
            with self.subTest(name):
                self.assertEqual(self.query(vendor, device, head), [NEGATIVE])
                want = "VEN=%04X DEV=%04X OriSrc=%s" % (vendor, device, ori_src(head))
                q.wait_log("BINL Err: Net driver not found, " + want.replace("\\", r"\\"))
                if line:
                    self.assertIn(line + ", " + want, q.log_text())
        self.assertFalse(os.path.exists(os.path.join(self.root, "WIA_RIS/xp/I386/rtl8139.sys")))
        out, _ = console.communicate(timeout=60)
        self.assertEqual(json.loads(out.strip().splitlines()[-1]), [
            {"size": 556, "address": CLIENT, "tag": "NCQ", "text": "VEN=8086 DEV=100E OriSrc=" + ori_src("xp")},
            {"size": 556, "address": CLIENT, "tag": "NCR", "text": "VEN=8086 DEV=100E SvcBinary=e1000.sys SvcName=E1000"},
            {"size": 556, "address": CLIENT, "tag": "NCQ", "text": "VEN=1234 DEV=5678 OriSrc=" + ori_src("xp")},
            {"size": 556, "address": CLIENT, "tag": "NCR KO", "text": "VEN=1234 DEV=5678 -Net driver not found-"},
        ])

        # Consumed without an answer: an empty datagram, an NCR, an NCQ above 1,500 bytes.
        self.assertEqual(self.raw(b""), [])
        q.wait_log(r"BINL Err: Recv message length = 0 ")
        self.assertEqual(self.raw(NEGATIVE), [])
        long_ncq = bytearray(1501)
        long_ncq[0:4] = b"\x81NCQ"
        self.assertEqual(self.raw(bytes(long_ncq)), [])
        q.wait_log(r"BINL Err: NCQ of 1501 bytes from %s dropped \(more than 1500\)" % CLIENT)
        self.assertNotIn("PDHCP Err", q.log_text())

        # A burst: answer threads stay bounded; afterwards queries are answered again.
        base = threads(q.proc.pid)
        burst = self.client.popen([PY, os.path.join(HERE, "ncq_client.py"), SERVER, "burst", "1000",
                                   "8086", "100e", ori_src("xp"), "5"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        peak = base
        deadline = time.time() + 60
        while burst.poll() is None and time.time() < deadline:
            peak = max(peak, threads(q.proc.pid))
            time.sleep(0.002)
        out, err = burst.communicate(timeout=30)
        result = json.loads(out.strip().splitlines()[-1])
        self.assertEqual(result["sent"], 1000)
        self.assertGreater(result["positive"], 0)
        self.assertLessEqual(peak, base + MAX_ANSWER_THREADS,
                             "%s: threads %d before, %d at the peak" % (result, base, peak))
        # The cap was reached and said so (once per spell of drops, not once per drop).
        warned = q.log_text().count("BINL Warn: 16 NCQ answers running, NCQ from %s dropped" % CLIENT)
        self.assertGreaterEqual(warned, 1)
        self.assertLessEqual(warned, result["replies"])
        replies = self.query(0x8086, 0x100E, "xp")
        self.assertEqual(replies, [positive_ncr(0x8086, 0x100E, "e1000.sys", "E1000")])

        self.assertEqual(q.stop(), 0)
        self.assertIn("Thread Inf: BINL thread ends here", q.log_text())
        self.assertNotIn("ERROR: AddressSanitizer", q.stderr())
        self.assertNotIn("runtime error", q.stderr())

    def test_prepared_ris_tree(self):
        """A RIS tree prepared by the run: the OEM INF's adapter wins over the distribution's, its
        compressed driver is expanded into I386 once; another driver comes out of driver.cab."""
        head = os.path.join(self.root, "WIA_RIS", "xp")
        i386 = os.path.join(head, "I386")
        oem = os.path.join(head, "$OEM$", "$1", "Drivers", "NIC")
        self.write("WIA_RIS/xp/I386/NTDETECT.COM", b"stand-in ntdetect")
        self.write("WIA_RIS/xp/I386/PRODSPEC.INI", b"[Product Specification]\r\nProduct=Stand-in XP\r\n"
                   b"Localization=English\r\nServicePackNumber=2\r\n")
        self.write("WIA_RIS/xp/I386/BIOSINFO.INF", b"[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                   b"DriverVer=07/01/2001,5.1.2600.0\r\n")
        make_cab(os.path.join(i386, "SETUPLDR.EX_"), "SETUPLDR.EXE", b"stand-in setup loader")
        make_cab(os.path.join(i386, "STARTROM.N1_"), "STARTROM.N12", b"stand-in startrom")
        self.write("WIA_RIS/xp/I386/NETDIST.INF", net_inf([(0x8086, 0x100E, "distnic.sys", "DISTNIC"),
                                                           (0x10EC, 0x8139, "rtl8139.sys", "RTL8139")]))
        make_cab(os.path.join(i386, "driver.cab"), "rtl8139.sys", b"rtl8139 from driver.cab")
        self.write("WIA_RIS/xp/$OEM$/$1/Drivers/NIC/oemnic.inf", net_inf([(0x8086, 0x100E, "oemnic.sys", "OEMNIC")]))
        make_cab(os.path.join(oem, "oemnic.sy_"), "oemnic.sys", b"oem driver, compressed")
        q = Quilo(settings={"QUILO": {"QUILO_Services": 0x301}}, root=self.root, netns=self.server.name)
        q.start()
        self.addCleanup(q.stop)
        q.wait_log(END, timeout=90)
        self.assertIn("Filed records= 3", q.log_text())

        self.assertEqual(self.query(0x8086, 0x100E, "xp"), [positive_ncr(0x8086, 0x100E, "oemnic.sys", "OEMNIC")],
                         q.log_text()[-3000:])
        placed = os.path.join(i386, "oemnic.sys")
        with open(placed, "rb") as f:
            self.assertEqual(f.read(), b"oem driver, compressed")
        first = os.stat(placed)
        # Expanded once: with the compressed file gone the driver is still answered from I386.
        os.unlink(os.path.join(oem, "oemnic.sy_"))
        self.assertEqual(self.query(0x8086, 0x100E, "xp"), [positive_ncr(0x8086, 0x100E, "oemnic.sys", "OEMNIC")])
        self.assertEqual((os.stat(placed).st_ino, os.stat(placed).st_mtime_ns), (first.st_ino, first.st_mtime_ns))
        self.assertFalse(os.path.exists(os.path.join(i386, "distnic.sys")))

        self.assertEqual(self.query(0x10EC, 0x8139, "xp"), [positive_ncr(0x10EC, 0x8139, "rtl8139.sys", "RTL8139")])
        with open(os.path.join(i386, "rtl8139.sys"), "rb") as f:
            self.assertEqual(f.read(), b"rtl8139 from driver.cab")
        self.assertEqual([n for n in os.listdir(i386) if ".tmp." in n], [])


if __name__ == "__main__":
    unittest.main()
