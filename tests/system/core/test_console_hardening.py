"""The console link against clients that misbehave, on the real quilo --headless: a logged-in
console that stops reading is dropped and logged while the service goes on; a peer that drips
its handshake holds the link for one deadline at most; a client that does not know the password
gets nothing derived from it; settings whose text would not survive the settings file are
refused with a message. Each time the real console (quiloctl) is served."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(__file__))
from quilo_harness import Quilo, free_tcp_port  # noqa: E402
import console_link as link  # noqa: E402

PASSWORD = "pw-hard"
PASSWORD_OFFSET = 1132  # QUILO_ConsolePassword in the global settings record, 12 bytes
ERROR_BOX = 3


def connect_console(q, timeout=15):
    deadline = time.time() + 5
    while True:
        try:
            return socket.create_connection(("127.0.0.1", q.console_port()), timeout=timeout)
        except ConnectionRefusedError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)


def status_within(q, seconds):
    """Runs quiloctl status until it succeeds; returns the seconds it took, or None."""
    t0 = time.time()
    while time.time() - t0 < seconds:
        r = q.ctl("status", check=False, timeout=30)
        if r.returncode == 0 and r.stdout.startswith("running"):
            return time.time() - t0
        time.sleep(0.2)
    return None


def recv_frames_until(s, code, timeout=10):
    s.settimeout(timeout)
    deadline = time.time() + timeout
    while time.time() < deadline:
        c, payload = link.recv_frame(s)
        if c == code:
            return payload
    raise AssertionError("no message %d" % code)


class ConsoleHardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http_port = free_tcp_port()
        cls.q = Quilo({"QUILO": {"QUILO_ConsolePassword": PASSWORD, "QUILO_Services": 128},
                       "HTTP": {"HTTP_Port": cls.http_port}})
        cls.q.start()
        with open(os.path.join(cls.q.root, "hello.txt"), "wb") as f:
            f.write(b"hello\n")
        # The console answers before the HTTP thread listens: wait for it, bounded.
        deadline = time.time() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.http_port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    cls.q.stop()
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()

    def setUp(self):
        self.assertIsNotNone(status_within(self.q, 15), "the service does not take a console")

    def http_hello(self):
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=5) as s:
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                b = s.recv(65536)
                if not b:
                    return data
                data += b

    def test_a_console_that_stops_reading_is_dropped(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(15)
        s.connect(("127.0.0.1", self.q.console_port()))
        try:
            self.assertTrue(link.handshake(s, PASSWORD))
            t0 = time.time()
            # Ask for the DHCP settings record (17,704 bytes) again and again; read nothing.
            for _ in range(600):
                try:
                    link.send_frame(s, 206)
                except OSError:
                    break
            # The service goes on meanwhile.
            for _ in range(5):
                self.assertTrue(self.http_hello().startswith(b"HTTP/1.0 200 OK"))
                time.sleep(0.5)
            self.q.wait_log(r"Console Warn: the console read nothing for 5 s; its session is "
                            r"dropped", timeout=20)
            self.assertLess(time.time() - t0, 15)
            took = status_within(self.q, 10)
            self.assertIsNotNone(took, "the next console is not served")
        finally:
            s.close()

    def test_a_dripped_handshake_holds_the_link_for_one_deadline(self):
        cases = [
            # A block of the right length, one byte every 3 s: each byte within the time
            # limit of a single read.
            ("right length", b"\x00\x14", 3.0, 13.0),
            # A length no handshake block has: refused at once.
            ("length 0x7fff", b"\x7f\xff", 8.0, 4.0),
        ]
        for name, head, every, bound in cases:
            with self.subTest(name):
                s = connect_console(self.q)
                try:
                    s.sendall(head)
                    t0 = time.time()
                    took = None
                    next_byte = t0 + every
                    while time.time() - t0 < bound + 2 and took is None:
                        if time.time() >= next_byte:
                            next_byte += every
                            try:
                                s.send(b"\x0c")
                            except OSError:
                                pass
                        r = self.q.ctl("status", check=False, timeout=30)
                        if r.returncode == 0:
                            took = time.time() - t0
                    self.assertIsNotNone(took, "the real console stayed out")
                    self.assertLess(took, bound)
                finally:
                    s.close()

    def test_the_service_proves_nothing_to_a_client_that_has_not_proven(self):
        s = connect_console(self.q)
        try:
            first = link.recv_block(s)
            self.assertEqual(len(first), 20)
            self.assertEqual(struct.unpack("<I", first[:4])[0], 12)
            # A challenge of our choosing, then silence: nothing more may come.
            link.send_block(s, struct.pack("<I", 12) + b"chosen-chall" + b"\0" * 4)
            s.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            # A made-up proof: the service closes without a word.
            link.send_block(s, struct.pack("<I", 12) + b"\0" * 16)
            s.settimeout(10)
            try:
                rest = s.recv(64)
            except ConnectionResetError:
                rest = b""
            self.assertEqual(rest, b"")
        finally:
            s.close()
        self.assertIsNotNone(status_within(self.q, 5))

    def test_settings_text_with_a_line_break_is_refused(self):
        s = connect_console(self.q)
        try:
            self.assertTrue(link.handshake(s, PASSWORD))
            link.send_frame(s, 207)
            record = recv_frames_until(s, 104)
            self.assertEqual(record[PASSWORD_OFFSET:PASSWORD_OFFSET + 8], b"pw-hard\0")
            for name, field in (("line feed", b"new\npw\0"), ("carriage return", b"new\rpw\0"),
                                ("no terminating NUL", b"x" * 12)):
                with self.subTest(name):
                    bad = bytearray(record)
                    bad[PASSWORD_OFFSET:PASSWORD_OFFSET + 12] = field.ljust(12, b"\0")
                    link.send_frame(s, 209, bytes(bad))
                    box = recv_frames_until(s, ERROR_BOX)
                    self.assertEqual(box.split(b"\0")[0],
                                     b"Settings not stored\nQUILO_ConsolePassword holds a line "
                                     b"break or a NUL")
                    link.send_frame(s, 207)
                    now = recv_frames_until(s, 104)
                    self.assertEqual(now[PASSWORD_OFFSET:PASSWORD_OFFSET + 8], b"pw-hard\0")
        finally:
            s.close()
        with open(self.q.ini) as f:
            self.assertIn("QUILO_ConsolePassword=pw-hard\n", f.read())
        # The real console, which reads the password from the settings file, still gets in.
        self.assertIsNotNone(status_within(self.q, 5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
