"""Bad input on the console link: the service refuses it and keeps serving the right console."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(__file__))
from quilo_harness import Quilo  # noqa: E402
import console_link as link  # noqa: E402


def closed_by_peer(s, timeout=15):
    """True when the service closes the connection within the timeout."""
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class ConsoleLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = Quilo({"QUILO": {"QUILO_ConsolePassword": "pw-link"}})
        cls.q.start()
        cls.port = cls.q.console_port()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()

    def connect(self):
        # The service listens again a second after a refused console.
        deadline = time.time() + 5
        while True:
            try:
                return link.connect(self.q.console_port() or self.port)
            except ConnectionRefusedError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)

    def assert_still_serves(self):
        # A connection that arrives while the service is still taking the previous one sits in
        # the backlog of a listener that is about to close, and is reset: connect again.
        for attempt in range(20):
            s = self.connect()
            try:
                ok = link.handshake(s, "pw-link")
                break
            except ConnectionError:
                s.close()
                time.sleep(0.2)
        else:
            self.fail("the service no longer accepts the right console")
        try:
            self.assertTrue(ok)
            link.send_frame(s, 214)
            code, payload = link.recv_frame(s)
            while code != 108:
                code, payload = link.recv_frame(s)
            self.assertEqual(struct.unpack("<I", payload[:4])[0] & 0x7000, 0x7000)
        finally:
            s.close()

    def test_protocol_from_the_wire_format(self):
        # Our own client speaks the link: settings record and working directory come back.
        s = self.connect()
        try:
            self.assertTrue(link.handshake(s, "pw-link"))
            link.send_frame(s, 207)
            code, payload = link.recv_frame(s)
            while code != 104:
                code, payload = link.recv_frame(s)
            self.assertEqual(len(payload), 4618)
            self.assertEqual(payload[1132:1132 + 8], b"pw-link\0")
            link.send_frame(s, 212)
            code, payload = link.recv_frame(s)
            while code != 106:
                code, payload = link.recv_frame(s)
            self.assertEqual(payload.rstrip(b"\0").decode(), os.path.realpath(self.q.root))
            link.send_frame(s, 999)  # unknown: traced and ignored
            link.send_frame(s, 214)
            code, _ = link.recv_frame(s)
            while code != 108:
                code, _ = link.recv_frame(s)
        finally:
            s.close()

    def test_bad_frames_and_silence(self):
        cases = [
            ("length with the top bit", b"\x80\x00"),
            ("length 0xFFFF", b"\xff\xff" + b"A" * 64),
            ("a command before the handshake", struct.pack(">H", 5) + struct.pack("<I", 203) + b"\0"),
            ("wrong version", struct.pack(">H", 20) + struct.pack("<I", 11) + b"\0" * 16),
        ]
        for name, data in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(data)
                self.assertTrue(closed_by_peer(s))
                s.close()
                self.assert_still_serves()
        with self.subTest("a frame cut in the middle"):
            s = self.connect()
            s.sendall(struct.pack(">H", 20) + b"\x0c\0\0\0" + b"\1" * 5)
            s.close()
            self.assert_still_serves()
        with self.subTest("a client that says nothing"):
            s = self.connect()
            t0 = time.time()
            self.assertTrue(closed_by_peer(s, timeout=20))
            self.assertGreaterEqual(time.time() - t0, 9)
            s.close()
            self.assert_still_serves()

    def test_many_wrong_passwords(self):
        for i in range(100):
            s = self.connect()
            try:
                self.assertFalse(link.handshake(s, "wrong-%d" % i), i)
            except ConnectionError:
                pass  # the service may close before our last read
            finally:
                s.close()
        self.assert_still_serves()


if __name__ == "__main__":
    unittest.main(verbosity=2)
