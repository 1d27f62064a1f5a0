"""One client cannot stall the server: ten one-byte datagrams, or five DECLINEs for addresses
nobody answers for, do not delay the next DISCOVER's OFFER; requests without a usable hardware
address length take no lease and are logged once per source."""
import json
import os
import re
import time
import unittest

from quilo_harness import NetNS, Quilo, veth_pair
from dhcp_env import HERE, PY


class RequestLimits(unittest.TestCase):
    def test_no_stall_and_bad_hlen_dropped(self):
        with NetNS("qls") as sns, NetNS("qlc") as cns:
            _, c_if = veth_pair(sns, cns, "10.57.0.1/24", "10.57.0.250/24")
            dhcp = {"DHCP_IP_Pool": "10.57.0.100", "DHCP_PoolSize": 100, "DHCP_IP_Mask": "/24",
                    "DHCP_LeaseTime": 60}
            with Quilo(settings={"QUILO": {"QUILO_Services": 4}, "DHCP": dhcp}, netns=sns.name) as q:
                time.sleep(1.5)
                for kind in ("short", "decline"):
                    with self.subTest(kind=kind):
                        r = cns.exec([PY, os.path.join(HERE, "dhcp_stall.py"), c_if, kind,
                                      "10.57.0.100"], timeout=30)
                        took = json.loads(r.stdout.strip().splitlines()[-1])["seconds"]
                        self.assertIsNotNone(took, q.log_text()[-2000:])
                        # Before: half a second per short datagram, a second per DECLINE.
                        self.assertLess(took, 0.8, q.log_text()[-2000:])

                leases_before = q.ctl("leases").stdout
                for _ in range(2):
                    r = cns.exec([PY, os.path.join(HERE, "dhcp_flood.py"), c_if, "0"], timeout=60)
                    self.assertEqual(json.loads(r.stdout.strip().splitlines()[-1]),
                                     {"hlen0": 0, "hlen17": 0, "hlen255": 0, "opt52": 1})
                log = q.log_text()
                for hlen in (0, 17, 255):
                    lines = re.findall(r"DHCP Err: Request from [0-9.]+ with a hardware address "
                                       r"length of %d dropped" % hlen, log)
                    self.assertEqual(len(lines), 1, hlen)
                # Only the option 52 client took a lease.
                after = [l for l in q.ctl("leases").stdout.splitlines() if l.strip()]
                before = [l for l in leases_before.splitlines() if l.strip()]
                self.assertEqual(len(after), len(before) + 1)


if __name__ == "__main__":
    unittest.main()
