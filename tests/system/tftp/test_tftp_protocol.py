"""Quilo's TFTP server driven by a scripted peer: refusals and malformed requests, option
answers, partial-window acknowledgements, duplicate ACKs, security levels for uploads, the
cancel command and the statistics report."""
import os
import socket
import struct
import time
import unittest

from tftp_util import (ACK, DATA, ERROR, OACK, RRQ, WRQ, Peer, ack, data, make_file, parse,
                       request, tftp_quilo)


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(cls.q.root, "boot", "pxelinux.0"), 3000)
        make_file(os.path.join(cls.q.root, "w20.bin"), 20 * 512 + 100, seed=2)
        cls.q.start()

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)

    def assert_still_serving(self):
        with Peer(self.q.port) as p:
            got = p.download("boot/pxelinux.0", options=[("blksize", 1024)])
        with open(os.path.join(self.q.root, "boot", "pxelinux.0"), "rb") as f:
            self.assertEqual(got, f.read())

    def test_refusals_and_malformed_requests(self):
        R = lambda *a, **k: request(*a, **k)
        cases = [
            ("missing file", R(RRQ, "nothere.bin"), (ERROR, 1, "File not found")),
            ("missing directory", R(RRQ, "nodir/x.bin"), (ERROR, 1, "File not found")),
            ("dotdot", R(RRQ, "../etc/passwd"), (ERROR, 2, "Access violation")),
            ("dotdot inside", R(RRQ, "boot/../boot/pxelinux.0"), (ERROR, 2, "Access violation")),
            ("directory", R(RRQ, "boot"), (ERROR, 2, "Access violation")),
            ("no NUL terminator", struct.pack("!H", RRQ) + b"boot/pxelinux.0", (ERROR, 4, "Illegal TFTP operation")),
            ("opcode 9", struct.pack("!H", 9) + b"x\0octet\0", (ERROR, 4, "Illegal TFTP operation")),
            ("mode image", R(RRQ, "boot/pxelinux.0", mode="image"), (ERROR, 4, "Illegal TFTP operation")),
            ("name of 300", R(RRQ, "a" * 300), (ERROR, 4, "Illegal TFTP operation")),
            ("percent", R(RRQ, "a%41.bin"), (ERROR, 2, "Access violation")),
            ("600-byte datagram", R(RRQ, "boot/pxelinux.0") + b"x" * 570, None),
            ("wake up", b"wake up\0", (ERROR, 4, "Illegal TFTP operation")),
        ]
        for what, pkt, want in cases:
            with self.subTest(what):
                with Peer(self.q.port, timeout=2) as p:
                    p.send_raw(pkt)
                    got = p.recv(timeout=1.5)
                    self.assertEqual(got, want)
        self.q.wait_log(r"TFTP Err: RecvFrom returns 90: <Message too long>")
        self.q.wait_log(r"TFTP Err: unable to handle filenames with a percent sign")
        self.q.wait_log(r"TFTP Err: EACCESS on file <\.\.\\etc\\passwd> Error: Permission denied")
        self.assert_still_serving()

    def test_option_answers(self):
        size = os.path.getsize(os.path.join(self.q.root, "boot", "pxelinux.0"))
        cases = [
            ("blksize 65464", [("blksize", 65464)], {"blksize": "1468"}),
            ("windowsize 32", [("windowsize", 32)], {"windowsize": "16"}),
            ("tsize 0", [("tsize", 0)], {"tsize": str(size)}),
            ("upper case name", [("BLKSIZE", 1024), ("TSize", 0)], {"BLKSIZE": "1024", "TSize": str(size)}),
        ]
        for what, opts, want in cases:
            with self.subTest(what):
                with Peer(self.q.port) as p:
                    p.send_raw(request(RRQ, "boot/pxelinux.0", options=opts))
                    got = p.recv()
                    self.assertEqual(got[0], OACK)
                    self.assertEqual(got[1], want)
                    p.send(ack(0))
                    self.assertEqual(p.recv()[:2], (DATA, 1))
                    p.send(struct.pack("!HH", ERROR, 0) + b"bye\0")
        for what, opts in [("blksize 4", [("blksize", 4)]), ("unknown", [("foo", 1), ("bar", "x")])]:
            with self.subTest(what):
                with Peer(self.q.port) as p:
                    p.send_raw(request(RRQ, "boot/pxelinux.0", options=opts))
                    got = p.recv()
                    self.assertEqual(got[:2], (DATA, 1))
                    self.assertEqual(len(got[2]), 512)
                    p.send(struct.pack("!HH", ERROR, 0) + b"bye\0")

    def test_ack_of_block_2_in_a_window_of_4_sends_block_3_next(self):
        with Peer(self.q.port) as p:
            p.send_raw(request(RRQ, "w20.bin", options=[("windowsize", 4)]))
            self.assertEqual(p.recv()[0], OACK)
            p.send(ack(0))
            self.assertEqual([p.recv()[1] for _ in range(4)], [1, 2, 3, 4])
            p.send(ack(2))
            self.assertEqual([p.recv()[1] for _ in range(4)], [3, 4, 5, 6])
            p.send(ack(6))
            self.assertEqual([p.recv()[1] for _ in range(4)], [7, 8, 9, 10])
            p.send(struct.pack("!HH", ERROR, 0) + b"bye\0")
        self.q.wait_log(r"TFTP Err: Partial window ACK at block 16#2\t#2")

    def test_duplicate_ack_never_resends(self):
        with Peer(self.q.port) as p:
            p.send_raw(request(RRQ, "w20.bin"))
            self.assertEqual(p.recv()[:2], (DATA, 1))
            p.send(ack(1))
            p.send(ack(1))
            p.send(ack(1))
            self.assertEqual(p.recv()[:2], (DATA, 2))
            self.assertIsNone(p.recv(timeout=0.6))  # no second block 2
            p.send(ack(2))
            p.send(ack(2))
            self.assertEqual(p.recv()[:2], (DATA, 3))
            self.assertIsNone(p.recv(timeout=0.6))
            p.send(struct.pack("!HH", ERROR, 0) + b"bye\0")

    def test_statistics_and_cancel(self):
        with Peer(self.q.port) as p:
            p.send_raw(request(RRQ, "w20.bin"))
            self.assertEqual(p.recv()[:2], (DATA, 1))
            # The transfer waits for ACK 1; the report lists it, and cancel ends it.
            out = self.q.ctl("transfers", timeout=15).stdout
            self.assertTrue(out.strip(), "no transfer listed")
            number = int(out.split()[0].strip("#:"))
            self.q.ctl("cancel", str(number))
            deadline = time.time() + 5
            got = None
            while time.time() < deadline:
                got = p.recv(timeout=1)
                if got and got[0] == ERROR:
                    break
            self.assertEqual(got, (ERROR, 99, "Canceled by administrator"))
        self.q.wait_log(r"transfer %d must be killed" % number)


class PortOption(unittest.TestCase):
    def test_udpport_oack_comes_from_the_tftp_port(self):
        q = tftp_quilo(level=1, extra={"TFTP_SupportForPortOption": 1, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "p.bin"), 1000)
        with q:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(3)
            try:
                s.sendto(request(RRQ, "p.bin", options=[("udpport", 0), ("blksize", 1024)]), ("127.0.0.1", q.port))
                pkt, src = s.recvfrom(2048)
                self.assertEqual(src[1], q.port)
                op, opts, _ = parse(pkt)
                self.assertEqual(op, OACK)
                self.assertEqual(opts["blksize"], "1024")
                transfer = int(opts["udpport"])
                self.assertNotEqual(transfer, q.port)
                s.sendto(ack(0), ("127.0.0.1", transfer))
                pkt, src = s.recvfrom(2048)
                self.assertEqual(src[1], transfer)
                self.assertEqual(parse(pkt)[:2], (DATA, 1))
                self.assertEqual(len(parse(pkt)[2]), 1000)
                s.sendto(ack(1), ("127.0.0.1", transfer))
            finally:
                s.close()
            q.wait_log(r"<p\.bin>: sent blks=1 blkSz=1024")


class UploadLevels(unittest.TestCase):
    def upload(self, q, name, payload):
        with Peer(q.port, timeout=3) as p:
            p.send_raw(request(WRQ, name))
            got = p.recv()
            if got[0] == ERROR:
                return got
            self.assertEqual(got[:2], (ACK, 0))
            blocks = [payload[i:i + 512] for i in range(0, len(payload) + 1, 512)]
            for i, b in enumerate(blocks, 1):
                p.send(data(i, b))
                self.assertEqual(p.recv()[:2], (ACK, i & 0xFFFF))
            return "ok"

    def test_levels_0_to_3(self):
        payload = os.urandom(1500)
        cases = [
            (0, "new.bin", "ok"), (0, "../outside.bin", "ok"),
            (1, "new.bin", "ok"), (1, "../outside.bin", (ERROR, 2, "Access violation")),
            (2, "empty.bin", "ok"), (2, "new.bin", (ERROR, 2, "Access violation")),
            (2, "full.bin", (ERROR, 2, "Access violation")),
            (3, "empty.bin", (ERROR, 2, "Access violation")),
            (1, "nodir/new.bin", (ERROR, 1, "File not found")),
        ]
        by_level = {}
        for level, name, want in cases:
            by_level.setdefault(level, []).append((name, want))
        for level, items in sorted(by_level.items()):
            q = tftp_quilo(level=level)
            open(os.path.join(q.root, "empty.bin"), "wb").close()
            make_file(os.path.join(q.root, "full.bin"), 10)
            with q:
                if level == 0:
                    q.wait_log(r"TFTP Warn: security level 0")
                for name, want in items:
                    with self.subTest(level=level, name=name):
                        self.assertEqual(self.upload(q, name, payload), want)
                        if want == "ok":
                            q.wait_log(r"rcvd blks=3 blkSz=512")
                            with open(os.path.normpath(os.path.join(q.root, name)), "rb") as f:
                                self.assertEqual(f.read(), payload)


if __name__ == "__main__":
    unittest.main()
