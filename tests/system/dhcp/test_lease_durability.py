"""Leases reach the disk before their ACK: Quilo killed with SIGKILL 0-20 ms after a client got
its ACK keeps every ACKed MAC after the restart and never hands one address to two MACs; on a
full disk nothing is granted and the failure is said once, and once space returns every lease
granted is in the settings file."""
import ctypes
import json
import os
import re
import subprocess
import time
import unittest

from quilo_harness import NetNS, Quilo, run, veth_pair
from dhcp_env import HERE, PY

DHCP = {"DHCP_IP_Pool": "10.58.0.100", "DHCP_PoolSize": 200, "DHCP_IP_Mask": "/24",
        "DHCP_LeaseTime": 60, "DHCP_PersistantLeases": 1}


def stored_leases(ini):
    """(MAC, address) pairs as the next start reads them: the DHCP section, then the journal."""
    values = {}
    section = None
    with open(ini, encoding="latin-1") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line[1:-1].upper()
            elif section == "DHCP" and "=" in line:
                k, _, v = line.partition("=")
                values[k.strip()] = v.strip()
    try:
        with open(ini + ".lease-journal", encoding="latin-1") as f:
            for line in f:
                if line.endswith("\n") and line.count("\t") == 2:
                    k, v, _ = line.split("\t")
                    values[k] = v
    except FileNotFoundError:
        pass
    n = int(values.get("DHCP_Lease_NumLeases", "0") or 0)
    return [(values.get("DHCP_Lease_%dDHCP_MAC" % i, ""), values.get("DHCP_Lease_%dDHCP_IP" % i, ""))
            for i in range(n)]


def dora(ns, iface, macs, seconds, until_refused=False):
    flag = ["--until-refused"] if until_refused else []
    r = ns.exec([PY, os.path.join(HERE, "dhcp_dora.py")] + flag + [iface, str(seconds)] + macs,
                timeout=seconds * len(macs) + 20)
    return [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]


class LeaseDurability(unittest.TestCase):
    def test_kill_right_after_ack_loses_no_lease(self):
        with NetNS("qds") as sns, NetNS("qdc") as cns:
            _, c_if = veth_pair(sns, cns, "10.58.0.1/24", "10.58.0.250/24")
            q = Quilo(settings={"QUILO": {"QUILO_Services": 4}, "DHCP": DHCP}, netns=sns.name)
            acked = {}
            try:
                for cycle, delay_ms in enumerate((0, 0, 2, 5, 5, 10, 15, 20)):
                    q.start()
                    mac = "02:58:00:00:00:%02x" % cycle
                    client = cns.popen([PY, os.path.join(HERE, "dhcp_dora.py"), c_if, "15", mac],
                                       stdout=subprocess.PIPE, text=True)
                    try:
                        line = client.stdout.readline()  # written the moment the ACK arrived
                        time.sleep(delay_ms / 1000.0)
                        q.proc.kill()
                        q.proc.wait(10)
                    finally:
                        client.wait(20)
                    q.stop()
                    got = json.loads(line)
                    self.assertIsNotNone(got["ip"], "cycle %d: no ACK\n%s" % (cycle, q.log_text()[-3000:]))
                    acked[mac.upper()] = got["ip"]
                    stored = dict(stored_leases(q.ini))
                    for m, ip in acked.items():
                        self.assertEqual(stored.get(m), ip, "cycle %d (%d ms): %s lost" % (cycle, delay_ms, m))
                    ips = [ip for _, ip in stored_leases(q.ini)]
                    self.assertEqual(len(ips), len(set(ips)), "an address held twice: %s" % ips)
                # A clean stop folds the journal into the settings file.
                q.start()
                time.sleep(1.5)
                self.assertEqual(q.stop(), 0)
                self.assertEqual(os.path.getsize(q.ini + ".lease-journal"), 0)
                ini_only = stored_leases(q.ini)
                self.assertEqual(dict(ini_only), acked)
            finally:
                q.stop()
                import shutil
                shutil.rmtree(q.tmp, ignore_errors=True)

    def test_full_disk_grants_nothing_until_space_returns(self):
        # A mount namespace of this test's own holds a 1 MiB tmpfs for the settings file.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            self.skipTest("no mount namespace: errno %d" % ctypes.get_errno())
        run(["mount", "--make-rprivate", "/"])
        with NetNS("qfd") as sns, NetNS("qfe") as cns:
            _, c_if = veth_pair(sns, cns, "10.58.0.1/24", "10.58.0.250/24")
            q = Quilo(settings={"QUILO": {"QUILO_Services": 4}, "DHCP": DHCP}, netns=sns.name)
            disk = os.path.join(q.tmp, "disk")
            os.makedirs(disk)
            run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk])
            try:
                ini = os.path.join(disk, "Quilo.ini")
                with open(q.ini) as src, open(ini, "w") as dst:
                    dst.write(src.read())
                q.ini = ini
                q.start()
                time.sleep(1.5)
                first = dora(cns, c_if, ["02:58:00:00:01:01"], 10)[0]
                self.assertIsNotNone(first["ip"])
                filler = os.path.join(disk, "filler")
                with open(filler, "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * 65536)
                            f.flush()
                    except OSError:
                        pass
                # The journal's last page may still take a few leases: those are on disk and
                # granted; the first lease that needs a new page is refused, and so is the next.
                macs = ["02:58:00:00:02:%02x" % i for i in range(100)]
                full = dora(cns, c_if, macs, 3, until_refused=True)
                self.assertIsNone(full[-1]["ip"], q.log_text()[-3000:])
                refused = full[-1]["mac"]
                again = dora(cns, c_if, ["02:58:00:00:03:01"], 3)
                self.assertIsNone(again[0]["ip"])
                log = q.log_text()
                said = re.findall(r"DHCP Err: Can not save the leases to %s: No space left on device"
                                  % re.escape(ini + ".lease-journal"), log)
                self.assertEqual(len(said), 1, log[-3000:])
                self.assertIsNone(q.proc.poll())
                os.unlink(filler)
                after = dora(cns, c_if, [refused, "02:58:00:00:03:01"], 10)
                self.assertTrue(all(g["ip"] for g in after), q.log_text()[-3000:])
                q.wait_log(r"DHCP Inf: The leases are saved again to ")
                self.assertEqual(q.stop(), 0)
                stored = dict(stored_leases(ini))
                granted = {g["mac"].upper(): g["ip"] for g in [first] + full[:-1] + after}
                self.assertEqual(stored, granted)
            finally:
                q.stop()
                run(["umount", disk], check=False)
                import shutil
                shutil.rmtree(q.tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
