"""proxyDHCP beside dnsmasq (addresses from dnsmasq, boot file from Quilo on 67 and 4011), and
broadcast answers on a host with two interfaces: one answer per address, each with its own
server identifier, leaving by that address's interface."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from quilo_harness import NetNS, Quilo, run
from dhcp_env import HERE, PY, probe

PXE0 = "PXEClient:Arch:00000:UNDI:002001"


def bridge_port(lan, ns, address=None):
    """A veth from namespace ns into the bridge br0 of namespace lan; returns ns's side."""
    tag = uuid.uuid4().hex[:6]
    a, b = "vp" + tag, "vb" + tag
    run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
    run(["ip", "link", "set", a, "netns", ns.name])
    run(["ip", "link", "set", b, "netns", lan.name])
    lan.exec(["ip", "link", "set", b, "master", "br0"])
    lan.exec(["ip", "link", "set", b, "up"])
    if address:
        ns.exec(["ip", "addr", "add", address, "dev", a])
    ns.exec(["ip", "link", "set", a, "up"])
    return a


class ProxyDhcpBesideDnsmasq(unittest.TestCase):
    def test_pxe_client_gets_address_from_dnsmasq_and_boot_file_from_quilo(self):
        tmp = tempfile.mkdtemp(prefix="quilo-pdhcp-")
        with NetNS("qpl") as lan, NetNS("qpq") as qns, NetNS("qpd") as dns, NetNS("qpc") as cns:
            lan.exec(["ip", "link", "add", "br0", "type", "bridge"])
            lan.exec(["ip", "link", "set", "br0", "up"])
            bridge_port(lan, qns, "10.77.0.1/24")
            d_if = bridge_port(lan, dns, "10.77.0.2/24")
            c_if = bridge_port(lan, cns)
            dnsmasq = dns.popen(["dnsmasq", "--no-daemon", "--port=0", "--bind-interfaces",
                                 "--interface=" + d_if, "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,5m",
                                 "--dhcp-leasefile=" + os.path.join(tmp, "leases"), "--no-resolv",
                                 "--no-ping", "--conf-file=/dev/null", "--pid-file=" + os.path.join(tmp, "pid")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            settings = {"QUILO": {"QUILO_Services": 0x105},
                        "DHCP": {"DHCP_BootFile": "pxelinux.0"},
                        "TFTP": {"TFTP_Port": 6969}}
            try:
                with Quilo(settings=settings, netns=qns.name, log_level=20) as q:
                    time.sleep(2.5)  # lan learns the ports; the proxyDHCP thread waits 1.5 s
                    offers = probe(cns, c_if, [
                        {"mac": "02:cc:11:00:00:01", "class": PXE0, "arch": 0, "wait": 4},
                        {"mac": "02:cc:11:00:00:02", "wait": 2},
                        {"mac": "02:cc:11:00:00:03", "class": PXE0, "arch": 0, "type": 3,
                         "requested": "10.77.0.55", "wait": 1},
                    ])
                    by_src = {a["src"]: a for a in offers[0]}
                    self.assertIn("10.77.0.2", by_src, offers)
                    self.assertIn("10.77.0.1", by_src, "no proxy offer; log:\n" + q.log_text())
                    proxy = by_src["10.77.0.1"]
                    self.assertEqual(proxy["yiaddr"], "0.0.0.0")
                    self.assertEqual(proxy["file"], "")
                    self.assertEqual(proxy["options"]["vendor_class_id"], "PXEClient")
                    self.assertEqual(proxy["options"]["message-type"], 2)
                    self.assertEqual(proxy["options"]["server_id"], "10.77.0.1")
                    leased = by_src["10.77.0.2"]["yiaddr"]
                    self.assertEqual([a["src"] for a in offers[1]], ["10.77.0.2"], "non-PXE: dnsmasq only")
                    self.assertFalse([a for a in offers[2] if a["src"] == "10.77.0.1"],
                                     "a REQUEST on 67 gets nothing from the proxy")

                    cns.exec(["ip", "addr", "add", leased + "/24", "dev", c_if])
                    acks = probe(cns, c_if, [
                        {"mac": "02:cc:11:00:00:01", "class": PXE0, "arch": 0, "type": 3,
                         "ciaddr": leased, "src": leased, "dst": "10.77.0.1", "dport": 4011,
                         "sport": 68, "wait": 2},
                        {"mac": "02:cc:11:00:00:01", "class": PXE0, "arch": 0, "type": 3,
                         "src": leased, "dst": "10.77.0.1", "dport": 4011, "sport": 68, "wait": 1},
                    ])
                    self.assertEqual(len(acks[0]), 1, "no proxy ACK; log:\n" + q.log_text())
                    ack = acks[0][0]
                    self.assertEqual(ack["file"], "pxelinux.0")
                    self.assertEqual(ack["siaddr"], "10.77.0.1")
                    self.assertEqual(ack["options"]["server_id"], "10.77.0.1")
                    self.assertEqual(ack["options"]["message-type"], 5)
                    self.assertEqual(ack["dst"], leased)
                    self.assertEqual(ack["sport"], 4011)
                    self.assertEqual(acks[1], [], "ciaddr 0 on 4011 gets nothing")
                    q.wait_log(r"PDHCP Inf: Sending DHCPACK, TFTP \[10\.77\.0\.1\]  bootfile \[pxelinux\.0\]")
                    q.wait_log(r"PDHCP Inf: Sending DHCPOFFER")
            finally:
                dnsmasq.send_signal(signal.SIGTERM)
                dnsmasq.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


class TwoInterfaces(unittest.TestCase):
    def test_broadcast_answer_once_per_address_by_its_interface(self):
        with NetNS("qts") as sns, NetNS("qt1") as c1, NetNS("qt2") as c2:
            from quilo_harness import veth_pair
            s1, i1 = veth_pair(sns, c1, "10.61.0.1/24", "10.99.1.2/32")
            s2, i2 = veth_pair(sns, c2, "10.62.0.1/24", "10.99.2.2/32")
            settings = {"QUILO": {"QUILO_Services": 4},
                        "DHCP": {"DHCP_IP_Pool": "10.61.0.100", "DHCP_PoolSize": 10,
                                 "DHCP_IP_Mask": "/24"}}
            with Quilo(settings=settings, netns=sns.name, log_level=20) as q:
                time.sleep(1.5)
                listener = c2.popen([PY, os.path.join(HERE, "dhcp_probe.py"), i2,
                                     json.dumps([{"listen": True, "wait": 4}])],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Wait until the listener's sniffer runs (importing scapy takes a while).
                deadline = time.time() + 60
                while time.time() < deadline and "READY" not in listener.stderr.readline():
                    pass
                got1 = probe(c1, i1, [{"mac": "02:dd:00:00:00:01", "wait": 1.5}])[0]
                out, err = listener.communicate(timeout=60)
                got2 = json.loads(out.strip().splitlines()[-1])[0]
                self.assertEqual([a["options"]["server_id"] for a in got1], ["10.61.0.1"], got1)
                self.assertEqual([a["src"] for a in got1], ["10.61.0.1"])
                self.assertEqual([a["options"]["server_id"] for a in got2], ["10.62.0.1"], got2)
                self.assertEqual([a["src"] for a in got2], ["10.62.0.1"])
                log = q.log_text()
                self.assertIn("DHCP Inf: Broadcasting through local interface [10.61.0.1]", log)
                self.assertIn("DHCP Inf: Broadcasting through local interface [10.62.0.1]", log)


if __name__ == "__main__":
    unittest.main()
