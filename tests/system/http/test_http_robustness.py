"""Bad input and load against quilo --headless: a request of megabytes without an empty line,
binary garbage, a '%' at the end of the path, a thousand idle connections; the server stays up
and answers other clients. Also the bind error reports and a suspend/start cycle."""
import resource
import socket
import time
import unittest

from http_helpers import ConsoleLink, ERROR_BOX, raw_request, split_response, start_http
from quilo_harness import Quilo, free_tcp_port


def fill_root(root):
    with open(root + "/hello.txt", "wb") as f:
        f.write(b"hello\n")


class HttpBadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 4096)
        if soft < want:
            # Quilo inherits this: a thousand connections need a thousand descriptors.
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        cls.q, cls.port = start_http(fill_root)

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)

    def assert_still_serving(self):
        data, closed = raw_request(self.port, b"GET /hello.txt HTTP/1.0\r\n\r\n")
        status, _, body = split_response(data)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"hello\n")

    def test_bad_requests_are_closed_without_answer(self):
        cases = {
            "megabytes without an empty line": b"GET /" + b"a" * (3 << 20),
            "binary garbage": bytes(range(256)) * 64 + b"\r\n\r\n",
            "tls hello": bytes.fromhex("16030100a5010000a10303") + b"\0" * 160 + b"\r\n\r\n",
            "dot-dot": b"GET /../etc/passwd HTTP/1.0\r\n\r\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                got, closed = raw_request(self.port, data, timeout=15)
                self.assertEqual(got, b"")
                self.assertTrue(closed)
                self.assert_still_serving()

    def test_percent_sign_at_the_end_of_the_path(self):
        for target in (b"/hello.txt%", b"/hello.txt%4", b"/%"):
            with self.subTest(target=target):
                data, _ = raw_request(self.port, b"GET " + target + b" HTTP/1.0\r\n\r\n")
                status, _, _ = split_response(data)
                self.assertEqual(status, "HTTP/1.0 404 Resource not found")
        self.assert_still_serving()

    def test_thousand_idle_connections_while_another_client_is_answered(self):
        # From one address of their own: the server serves at most 64 of them at once (the
        # rest are answered 503), and the client at 127.0.0.1 is not held up by any of them.
        idle = []
        try:
            for _ in range(1000):
                s = socket.socket()
                s.settimeout(10)
                s.bind(("127.0.0.3", 0))
                s.connect(("127.0.0.1", self.port))
                idle.append(s)
            t0 = time.time()
            self.assert_still_serving()
            # Prompt, though not a latency target: sanitizer builds start threads slowly.
            self.assertLess(time.time() - t0, 15.0)
            # The first ones are still open (nothing was answered or closed on them).
            idle[0].setblocking(False)
            with self.assertRaises(BlockingIOError):
                idle[0].recv(1)
        finally:
            for s in idle:
                s.close()
        self.assert_still_serving()


class HttpServiceLifecycle(unittest.TestCase):
    def test_port_in_use_is_reported(self):
        with socket.socket() as blocker:
            blocker.bind(("0.0.0.0", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            q = Quilo(settings={"QUILO": {"QUILO_Services": 128}, "HTTP": {"HTTP_Port": port}})
            with q:
                console = ConsoleLink(q)
                try:
                    q.wait_log(r"HTTP Err: bind\(\) SysError: Address already in use  "
                               r"Function: CGenericServer::AcceptThread  Line: \d+")
                    q.wait_log(r"HTTP Err: Server failed starting at \[\] offering publicly \[")
                    box = console.wait_for(ERROR_BOX, timeout=15)
                    self.assertIn(b"Error \n\nQuilo cannot bind the HTTP port\nan application is "
                                  b"already listening on this port\n", box)
                finally:
                    console.close()
                self.assertEqual(q.running_mask() & 0x80, 0)

    def test_address_not_on_this_host_is_reported(self):
        q = Quilo(settings={"QUILO": {"QUILO_Services": 128},
                            "HTTP": {"HTTP_Port": free_tcp_port(), "HTTP_LocalIP": "192.0.2.1"}})
        with q:
            q.wait_log(r"HTTP Err: bind\(\) SysError: Cannot assign requested address")
            q.wait_log(r"HTTP Err: Server failed starting at \[192\.0\.2\.1\] offering publicly")

    def test_suspend_and_start_again(self):
        q, port = start_http(fill_root)
        try:
            q.ctl("suspend")
            deadline = time.time() + 5
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                except OSError:
                    break
                time.sleep(0.1)
            else:
                self.fail("the HTTP port stayed open after suspend")
            q.ctl("start")
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    data, _ = raw_request(port, b"GET /hello.txt HTTP/1.0\r\n\r\n", timeout=3)
                    if data.startswith(b"HTTP/1.0 200 OK"):
                        break
                except OSError:
                    pass
                time.sleep(0.2)
            else:
                self.fail("the HTTP service did not come back after start")
        finally:
            q.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
