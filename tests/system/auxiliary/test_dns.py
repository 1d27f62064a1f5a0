"""DNS service with dig: answers on the client's subnet, silence for everything it must not
answer, and bad input that leaves the service running."""
import re
import struct
import unittest

from aux_topology import (FAR_SERVER_SIDE, HOST_NAME, MULTI_NAME, MULTI_ON_SUBNET, SERVER, Topology,
                          ServingTestCase, assert_alive, probe, require_root, start_serving)

DIG = ["dig", "+tries=1", "+time=2"]


def dig(ns, *args, server=SERVER):
    return ns.exec(DIG + ["@" + server] + list(args), check=False, timeout=30)


def answers(out):
    """The answer-section records of dig +noall +answer output."""
    return [line.split() for line in out.splitlines() if line.strip() and not line.startswith(";")]


def query(name, qtype=1, flags=0x0100, qdcount=1, arcount=0, tail=b""):
    q = struct.pack(">HHHHHH", 0x4242, flags, qdcount, 0, 0, arcount)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1) + tail


class DnsTest(ServingTestCase):
    def test_a_ns_cname_questions_get_one_a_record_on_the_clients_subnet(self):
        for qtype in ("A", "NS", "CNAME"):
            with self.subTest(qtype=qtype):
                r = dig(self.net.client, "+noedns", "+noall", "+answer", MULTI_NAME, qtype)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(answers(r.stdout),
                                 [[MULTI_NAME + ".", "300", "IN", "A", MULTI_ON_SUBNET]])
        self.q.wait_log(r"DNS  Inf: Answered \[%s\] = \[%s\]" % (re.escape(MULTI_NAME),
                                                                 re.escape(MULTI_ON_SUBNET)))

    def test_own_name_gives_the_interface_address_not_loopback(self):
        r = dig(self.net.client, "+noedns", "+noall", "+answer", HOST_NAME, "A")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(answers(r.stdout), [[HOST_NAME + ".", "300", "IN", "A", SERVER]])

    def test_client_on_no_attached_subnet_gets_no_reply(self):
        # The far client reaches the server (SNTP answers it) but is on none of its subnets.
        ntp = self.net.far.exec(["ntpdig", "-t", "2", FAR_SERVER_SIDE], check=False, timeout=30)
        self.assertEqual(ntp.returncode, 0, ntp.stdout + ntp.stderr)
        r = dig(self.net.far, "+noedns", MULTI_NAME, "A", server=FAR_SERVER_SIDE)
        self.assertEqual(r.returncode, 9, r.stdout)  # 9: no reply from server

    def test_edns_query_gets_no_reply(self):
        r = dig(self.net.client, "+edns=0", MULTI_NAME, "A")
        self.assertEqual(r.returncode, 9, r.stdout)

    def test_status_opcode_is_logged_as_complex_and_not_answered(self):
        before = self.q.log_text().count("DNS  Warn: Complex request ignored")
        r = dig(self.net.client, "+noedns", "+opcode=2", MULTI_NAME, "A")
        self.assertEqual(r.returncode, 9, r.stdout)
        self.q.wait_log(r"(?s)(DNS  Warn: Complex request ignored.*){%d}" % (before + 1))

    def test_unanswerable_questions_get_no_reply(self):
        cases = {
            "AAAA question": query(MULTI_NAME, qtype=28),
            "unknown name": query("nothing.quilo.test"),
            "response bit set": query(MULTI_NAME, flags=0x8100),
            "two questions": query(MULTI_NAME, qdcount=2),
        }
        replies = probe(self.net.client, SERVER, 53, list(cases.values()))
        for (name, _), reply in zip(cases.items(), replies):
            with self.subTest(name):
                self.assertIsNone(reply)

    def test_bad_input_gets_no_reply_and_the_service_keeps_serving(self):
        good = query(MULTI_NAME)
        cases = {
            "header only": good[:12],
            "question cut in the name": good[:20],
            "question cut before QCLASS": good[:-2],
            "label past the end": good[:12] + bytes([60]) + b"abc\0" + b"\0\1\0\1",
            "compression loop": good[:12] + b"\xc0\x0c\0\1\0\1",
            "1500-byte datagram": good + b"\0" * (1500 - len(good)),
            "1500 bytes of 0xff": b"\xff" * 1500,
            "3 bytes": b"\0\0\0",
            "wake up": b"wake up\0",
        }
        replies = probe(self.net.client, SERVER, 53, list(cases.values()), timeout=0.5)
        for (name, _), reply in zip(cases.items(), replies):
            with self.subTest(name):
                self.assertIsNone(reply)
        assert_alive(self, self.q)
        # A well-formed query from the same client still gets its byte-exact answer.
        reply = probe(self.net.client, SERVER, 53, [good])[0]
        self.assertIsNotNone(reply)
        expected = bytearray(good)
        expected[2] |= 0x80
        expected[7] = 1
        expected += bytes.fromhex("c00c000100010000012c0004") + bytes(map(int, MULTI_ON_SUBNET.split(".")))
        self.assertEqual(reply, bytes(expected))


class DnsStopTest(unittest.TestCase):
    def test_threads_end_when_stopped(self):
        require_root()
        with Topology() as net:
            q = start_serving(net)
            try:
                self.assertEqual(dig(net.client, "+noedns", "+short", MULTI_NAME).stdout.strip(),
                                 MULTI_ON_SUBNET)
            finally:
                code = q.stop()
                err = q.stderr()
                q.__exit__(None, None, None)
            self.assertEqual(code, 0, err[-3000:])
            for name in ("DNS", "SNTP", "SYSLOG"):
                self.assertIn("Thread Inf: %s thread ends here" % name, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
