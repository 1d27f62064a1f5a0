"""Network layout shared by the auxiliary service tests. The DNS, SNTP and SYSLOG ports are
fixed, so Quilo runs inside a namespace of the test's own:

    server ns: 10.77.1.1/24 ---- client ns: 10.77.1.2/24   (a directly attached subnet)
               10.78.0.1/30 ---- far ns:    10.99.0.2/24   (host routes only: the far client
                                                            is on no subnet of the server)

The server namespace gets its own hosts file and resolver configuration through
/etc/netns/<name>/, so name lookups never leave the namespaces.
"""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from quilo_harness import NetNS, Quilo, run, veth_pair

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "udp_probe.py")

SERVER = "10.77.1.1"
CLIENT = "10.77.1.2"
FAR_SERVER_SIDE = "10.78.0.1"
FAR = "10.99.0.2"
AUX_BITS = 0x38  # SYSLOG | SNTP | DNS
HOST_NAME = socket.gethostname()
MULTI_NAME = "multi.quilo.test"
MULTI_ON_SUBNET = "10.77.1.10"
MULTI_ELSEWHERE = "192.168.50.10"


def require_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    for tool in ("ip", "dig", "ntpdig", "logger"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh)" % tool)


class Topology:
    def __enter__(self):
        self.server = NetNS("qaux-s").__enter__()
        self.client = NetNS("qaux-c").__enter__()
        self.far = NetNS("qaux-f").__enter__()
        self.etc = os.path.join("/etc/netns", self.server.name)
        try:
            veth_pair(self.server, self.client, SERVER + "/24", CLIENT + "/24")
            a, b = veth_pair(self.server, self.far, FAR_SERVER_SIDE + "/30", FAR + "/24")
            self.server.exec(["ip", "route", "add", FAR + "/32", "dev", a])
            self.far.exec(["ip", "route", "add", FAR_SERVER_SIDE + "/32", "dev", b])
            os.makedirs(self.etc)
            with open(os.path.join(self.etc, "hosts"), "w") as f:
                # As Debian installs it: the host's own name on a loopback address.
                f.write("127.0.0.1 localhost\n127.0.1.1 %s\n" % HOST_NAME)
                f.write("%s %s\n%s %s\n" % (MULTI_ELSEWHERE, MULTI_NAME, MULTI_ON_SUBNET, MULTI_NAME))
            with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
                # Unknown names fail at once inside the namespaces (nothing listens there).
                f.write("nameserver %s\noptions timeout:1 attempts:1\n" % CLIENT)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.etc, ignore_errors=True)
        for ns in (self.far, self.client, self.server):
            ns.__exit__(None, None, None)
        return False

    def quilo(self, settings=None, env=None):
        s = {"QUILO": {"QUILO_Services": AUX_BITS}}
        for section, keys in (settings or {}).items():
            s.setdefault(section, {}).update(keys)
        env = dict(env or {})
        env.setdefault("QUILO_TRACE", "1")
        return Quilo(settings=s, netns=self.server.name, env=env)


SNTP_REQUEST = bytes([0x1B]) + bytes(47)  # version 3, client


def start_serving(net, settings=None, env=None, timeout=20):
    """Starts Quilo in the server namespace and waits until SNTP and DNS answer the client.
    Readiness is proven by the services themselves, not by the console link."""
    q = net.quilo(settings, env).start(wait=False)
    dns = bytes.fromhex("000101000001000000000000") + b"\x09localhost\x00\x00\x01\x00\x01"
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            if q.proc.poll() is not None:
                raise AssertionError("quilo ended (%s):\n%s" % (q.proc.returncode, q.stderr()[-3000:]))
            sntp_reply, dns_reply = probe(net.client, SERVER, 123, [SNTP_REQUEST], 0.3)[0], None
            if sntp_reply is not None:
                dns_reply = probe(net.client, SERVER, 53, [dns], 0.3)[0]
            if sntp_reply is not None and dns_reply is not None:
                # SYSLOG starts right after DNS.
                time.sleep(0.2)
                return q
            time.sleep(0.1)
        raise AssertionError("services did not answer:\n%s" % q.stderr()[-3000:])
    except BaseException:
        q.stop()
        q.__exit__(None, None, None)
        raise


class ServingTestCase(unittest.TestCase):
    """The tests of one class share one topology with Quilo serving on it. A class passes
    start_serving's settings and environment through serving_options()."""

    @classmethod
    def serving_options(cls):
        return {}

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.net = Topology().__enter__()
        try:
            cls.q = start_serving(cls.net, **cls.serving_options())
        except BaseException:
            cls.net.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()
        cls.q.__exit__(None, None, None)
        cls.net.__exit__(None, None, None)


def probe(ns, address, port, payloads, timeout=1.0):
    """Sends each payload (bytes) from inside ns and returns the replies (bytes or None)."""
    args = [sys.executable, PROBE, address, str(port), "%.2f" % timeout] + [p.hex() for p in payloads]
    r = ns.exec(args, timeout=30 + timeout * len(payloads))
    out = []
    for line in r.stdout.split():
        out.append(None if line == "-" else bytes.fromhex(line))
    if len(out) != len(payloads):
        raise AssertionError("probe output %r" % r.stdout)
    return out


def assert_alive(testcase, q):
    testcase.assertIsNone(q.proc.poll(), "quilo ended:\n" + q.stderr()[-3000:])
