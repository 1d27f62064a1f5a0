"""With DHCP_LocalIP set, the DHCP socket still hears the broadcasts of clients that have no
address yet, and answers from that address."""
import os
import shutil
import tempfile
import unittest

from quilo_harness import NetNS, Quilo, veth_pair
from dhcp_env import udhcpc

SERVER = "10.89.0.1"


class DhcpLocalIp(unittest.TestCase):
    def test_client_without_address_is_served(self):
        tmp = tempfile.mkdtemp(prefix="quilo-dhcp-lip-")
        with NetNS("qls") as server, NetNS("qlc") as client:
            _, c_if = veth_pair(server, client, SERVER + "/24", "10.99.98.2/32")
            client.exec(["ip", "addr", "flush", "dev", c_if])
            settings = {"QUILO": {"QUILO_Services": 4},
                        "DHCP": {"DHCP_IP_Pool": "10.89.0.100", "DHCP_PoolSize": 10,
                                 "DHCP_IP_Mask": "255.255.255.0", "DHCP_LocalIP": SERVER,
                                 "DHCP_LeaseTime": 30}}
            with Quilo(settings=settings, netns=server.name) as q:
                self.assertEqual(q.running_mask() & 0x4, 0x4, q.log_text())
                env = udhcpc(client, c_if, tempfile.mkdtemp(dir=tmp))
                self.assertTrue(env, "no lease; log:\n" + q.log_text()[-3000:])
                self.assertRegex(env["ip"], r"^10\.89\.0\.10\d$")
                self.assertEqual(env["serverid"], SERVER)
            with Quilo(settings={"QUILO": {"QUILO_Services": 4},
                                 "DHCP": {"DHCP_LocalIP": "10.89.7.7"}}, netns=server.name) as q:
                # An address this host does not have gives the not-available report.
                q.wait_log(r"Quilo tried to bind the DHCP port\nto the interface 10\.89\.7\.7\n")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
