"""DHCP mode against real clients: dhclient and udhcpc get address, mask, router, name server and
lease time; persisted leases survive a restart; scapy PXE DISCOVERs get the boot file of their
architecture slot; refusals stay silent."""
import os
import shutil
import tempfile
import time
import unittest

from quilo_harness import NetNS, Quilo, run, veth_pair
from dhcp_env import dhclient, probe, udhcpc

SERVER = "10.88.0.1"
BOOT = "pxelinux.0|6?efi32.efi|7?efi64\\bc.efi|9?efi64.efi|0i?undionly.kpxe|7i?ipxe7.efi"
BLACK = "02:bb:00:00:00:01"


def dhcp_settings(persist=1):
    return {
        "QUILO": {"QUILO_Services": 4},
        "DHCP": {"DHCP_IP_Pool": "10.88.0.100", "DHCP_PoolSize": 20,
                 "DHCP_IP_Mask": "255.255.255.0", "DHCP_DefaultGateway": SERVER,
                 "DHCP_DNS": "10.88.0.53", "DHCP_LeaseTime": 30, "DHCP_BootFile": BOOT,
                 "DHCP_PersistantLeases": persist},
    }


class DhcpMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quilo-dhcp-")
        cls.server = NetNS("qds").__enter__()
        cls.client = NetNS("qdc").__enter__()
        cls.s_if, cls.c_if = veth_pair(cls.server, cls.client, SERVER + "/24", "10.99.99.2/32")
        # The client side has no address in the served subnet: DHCP clients use raw sockets.
        cls.client.exec(["ip", "addr", "flush", "dev", cls.c_if])
        cls.q = Quilo(settings=dhcp_settings(), netns=cls.server.name, log_level=20)
        with open(os.path.join(os.path.dirname(cls.q.ini), "QuiloDHCP_mac_bl.def"), "w") as f:
            f.write("# black list\n%s  lab pc\n" % BLACK)
        cls.q.start()
        cls.q.wait_log(r"Loaded MAC Filter list QuiloDHCP_mac_bl.def|DHCP Inf: Loaded", timeout=15)
        time.sleep(1.5)

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)
        cls.client.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def set_client_mac(self, mac):
        self.client.exec(["ip", "link", "set", "dev", self.c_if, "address", mac])

    def test_1_real_clients_get_their_options(self):
        for name, run_client in (("udhcpc", udhcpc), ("dhclient", dhclient)):
            with self.subTest(client=name):
                self.set_client_mac("02:aa:00:00:00:0%d" % (1 if name == "udhcpc" else 2))
                d = tempfile.mkdtemp(dir=self.tmp)
                env = run_client(self.client, self.c_if, d)
                self.assertTrue(env, "no lease; log:\n" + self.q.log_text()[-3000:])
                if name == "udhcpc":
                    self.assertRegex(env["ip"], r"^10\.88\.0\.1(0\d|1\d)$")
                    self.assertEqual(env["subnet"], "255.255.255.0")
                    self.assertEqual(env["router"], SERVER)
                    self.assertEqual(env["dns"], "10.88.0.53")
                    self.assertEqual(env["lease"], "1800")
                    self.assertEqual(env["serverid"], SERVER)
                else:
                    self.assertRegex(env["new_ip_address"], r"^10\.88\.0\.1(0\d|1\d)$")
                    self.assertEqual(env["new_subnet_mask"], "255.255.255.0")
                    self.assertEqual(env["new_routers"], SERVER)
                    self.assertEqual(env["new_domain_name_servers"], "10.88.0.53")
                    self.assertEqual(env["new_dhcp_lease_time"], "1800")
        self.q.wait_log(r"DHCP Inf: Address 10\.88\.0\.\d+ is being ACKED")
        self.assertIn("DHCP Inf: Broadcasting through local interface [%s]" % SERVER, self.q.log_text())

    def test_2_pxe_slots_and_refusals(self):
        pxe = "PXEClient:Arch:%05d:UNDI:002001"
        cases = [
            ("bios", {"mac": "02:cc:00:00:00:00", "class": pxe % 0, "arch": 0}, "pxelinux.0"),
            ("efi ia32", {"mac": "02:cc:00:00:00:06", "class": pxe % 6, "arch": 6}, "efi32.efi"),
            ("efi bc", {"mac": "02:cc:00:00:00:07", "class": pxe % 7, "arch": 7}, "efi64\\bc.efi"),
            ("efi x64", {"mac": "02:cc:00:00:00:09", "class": pxe % 9, "arch": 9}, "efi64.efi"),
            ("ipxe bios", {"mac": "02:cc:00:00:01:00", "class": pxe % 0, "arch": 0,
                           "user_class": "iPXE"}, "undionly.kpxe"),
            ("ipxe efi bc", {"mac": "02:cc:00:00:01:07", "class": pxe % 7, "arch": 7,
                             "user_class": "iPXE"}, "ipxe7.efi"),
            ("ipxe x64 default", {"mac": "02:cc:00:00:01:09", "class": pxe % 9, "arch": 9,
                                  "user_class": "iPXE"}, "pxelinux.0"),
        ]
        answers = probe(self.client, self.c_if, [c[1] for c in cases])
        for (name, _, want), got in zip(cases, answers):
            with self.subTest(case=name):
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0]["file"], want)
                self.assertEqual(got[0]["options"]["message-type"], 2)
                self.assertEqual(got[0]["options"]["server_id"], SERVER)
        self.assertIn('ClassID "PXEClient", Arch "EFI BC", iPXE/gPXE', self.q.log_text())

        # A REQUEST for the address another MAC holds gets nothing; the black-listed MAC neither.
        holder = answers[0][0]["yiaddr"]
        refused = probe(self.client, self.c_if, [
            {"mac": "02:cc:00:00:00:00", "type": 3, "requested": holder},  # acknowledge the holder
            {"mac": "02:dd:00:00:00:01", "type": 1},
            {"mac": "02:dd:00:00:00:01", "type": 3, "requested": holder},
            {"mac": BLACK, "type": 1},
        ])
        self.assertEqual(refused[0][0]["options"]["message-type"], 5)
        self.assertEqual(refused[1][0]["options"]["message-type"], 2)
        self.assertEqual(refused[2], [])
        self.assertEqual(refused[3], [])
        self.q.wait_log(r"DHCP Err: Requested address %s not allocated; not in pool or already in use"
                        % holder.replace(".", r"\."))
        self.q.wait_log(r"DHCP Inf: In Black list MAC .*02:BB:00:00:00:01 : ignoring request")

    def test_3_bad_input_is_dropped_and_service_goes_on(self):
        short = "01" * 100
        bad = [
            {"raw": short, "wait": 0.8},
            {"mac": "02:ee:00:00:00:01", "sname": "otherhost", "wait": 0.8},
        ]
        self.assertEqual(probe(self.client, self.c_if, bad), [[], []])
        self.q.wait_log(r"DHCP Err: Recv message truncated; length was 100")
        self.q.wait_log(r"DHCP Inf: Packet addressed to otherhost")
        ok = probe(self.client, self.c_if, [{"mac": "02:ee:00:00:00:02"}])
        self.assertEqual(len(ok[0]), 1)

    def test_4_persistent_leases_survive_restart(self):
        self.set_client_mac("02:aa:00:00:00:0a")
        d = tempfile.mkdtemp(dir=self.tmp)
        first = udhcpc(self.client, self.c_if, d)
        self.assertTrue(first)
        self.q.stop()
        with open(self.q.ini) as f:
            ini = f.read()
        self.assertIn("DHCP_Lease_NumLeases=", ini)
        self.q.start()
        time.sleep(1.5)
        # Another client first: the persisted address stays with its owner.
        other = probe(self.client, self.c_if, [{"mac": "02:ab:00:00:00:01"}])
        self.assertNotEqual(other[0][0]["yiaddr"], first["ip"])
        again = udhcpc(self.client, self.c_if, tempfile.mkdtemp(dir=self.tmp))
        self.assertEqual(again.get("ip"), first["ip"])
        r = self.q.ctl("leases")
        self.assertIn(first["ip"], r.stdout)
        # Deletion from the console (message 213).
        self.q.ctl("lease-delete", first["ip"])
        self.q.wait_log(r"DHCP Inf: Freeing lease %s owned by MAC .*02:AA:00:00:00:0A" % first["ip"].replace(".", r"\."))
        self.assertNotIn(first["ip"] + "\t", self.q.ctl("leases").stdout)


if __name__ == "__main__":
    unittest.main()
