"""Faults and load: requests without a usable hardware-address length are dropped and option 52
is served; 10,000 DISCOVERs from
random MACs against a pool of 50 use the pool as specified without growing memory; broken lease
records in the settings file are dropped at start."""
import json
import os
import time
import unittest

from quilo_harness import NetNS, Quilo, veth_pair
from dhcp_env import HERE, PY


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class FaultsAndLoad(unittest.TestCase):
    def test_faults_load_and_broken_leases(self):
        with NetNS("qfs") as sns, NetNS("qfc") as cns:
            _, c_if = veth_pair(sns, cns, "10.55.0.1/24", "10.55.0.250/24")
            lease = {"DHCP_Lease_NumLeases": 4,
                     "DHCP_Lease_0DHCP_MAC": "02:11:00:00:00:01", "DHCP_Lease_0DHCP_IP": "10.55.0.100",
                     "DHCP_Lease_0DHCP_InitialOfferTime": "01/02/2026/10:00:00",
                     "DHCP_Lease_0DHCP_LeaseStartTime": "01/02/2026/10:00:01",
                     "DHCP_Lease_1DHCP_MAC": "00:00:00:00:00:00", "DHCP_Lease_1DHCP_IP": "10.55.0.101",
                     "DHCP_Lease_2DHCP_MAC": "zz", "DHCP_Lease_2DHCP_IP": "not an address",
                     "DHCP_Lease_3DHCP_MAC": "02:11:00:00:00:04", "DHCP_Lease_3DHCP_IP": "10.55.0.103",
                     "DHCP_Lease_3DHCP_LeaseStartTime": "garbage"}
            dhcp = {"DHCP_IP_Pool": "10.55.0.100", "DHCP_PoolSize": 50, "DHCP_IP_Mask": "/24",
                    "DHCP_LeaseTime": 60, "DHCP_PersistantLeases": 1}
            dhcp.update(lease)
            # AddressSanitizer keeps freed memory in quarantine: keep it small so that RSS shows
            # what the program holds.
            asan = os.environ.get("ASAN_OPTIONS", "")
            asan = (asan + ":" if asan else "") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
            with Quilo(settings={"QUILO": {"QUILO_Services": 4}, "DHCP": dhcp}, netns=sns.name,
                       env={"ASAN_OPTIONS": asan}) as q:
                time.sleep(1.5)
                leases = q.ctl("leases").stdout
                self.assertIn("10.55.0.100", leases)
                self.assertIn("10.55.0.103", leases)
                self.assertNotIn("10.55.0.101", leases)

                def flood(count):
                    r = cns.exec([PY, os.path.join(HERE, "dhcp_flood.py"), c_if, str(count)], timeout=180)
                    return json.loads(r.stdout.strip().splitlines()[-1])

                odd = flood(0)
                self.assertEqual(odd, {"hlen0": 0, "hlen17": 0, "hlen255": 0, "opt52": 1})
                warm = flood(1000)
                rss_before = rss_kb(q.proc.pid)
                load = flood(9000)
                rss_after = rss_kb(q.proc.pid)
                # 50 addresses: the pool fills, then nothing is reusable within 120 s.
                self.assertGreaterEqual(warm["answers"] + load["answers"] + 1, 46)
                self.assertLessEqual(warm["answers"] + load["answers"], 50)
                self.assertLess(rss_after - rss_before, 8 * 1024, "memory grew")
                q.wait_log(r"DHCP Err: No more addresses or address previously allocated by another server")
                self.assertIsNone(q.proc.poll())
                self.assertEqual(len([l for l in q.ctl("leases").stdout.splitlines() if l.strip()]), 50)

    def test_ping_probe_suppresses_an_address_in_use(self):
        with NetNS("qps") as sns, NetNS("qpc") as cns:
            _, c_if = veth_pair(sns, cns, "10.56.0.1/24", "10.56.0.100/24")
            dhcp = {"DHCP_IP_Pool": "10.56.0.100", "DHCP_PoolSize": 5, "DHCP_IP_Mask": "/24",
                    "DHCP_PingAddress": 1}
            with Quilo(settings={"QUILO": {"QUILO_Services": 4}, "DHCP": dhcp}, netns=sns.name,
                       log_level=20) as q:
                time.sleep(1.5)
                from dhcp_env import probe
                got = probe(cns, c_if, [{"mac": "02:77:00:00:00:01", "wait": 4}])[0]
                self.assertEqual([a["yiaddr"] for a in got], ["10.56.0.101"], q.log_text()[-2000:])
                q.wait_log(r"DHCP Inf: Suppress pingable address 10\.56\.0\.100")
                self.assertIn("10.56.0.100\t-\t", q.ctl("leases").stdout)


if __name__ == "__main__":
    unittest.main()
