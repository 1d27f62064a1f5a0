"""What one client can hold, and what a client can make the server write: against the real
quilo --headless. A crowd of drip-fed connections from one address holds a bounded number of
threads and each for no longer than the idle limit, while curl from another address is served
at once; past the limit in all, connections are answered 503; a redirect never names another
server; a client's line breaks never reach the log as line breaks."""
import os
import re
import resource
import socket
import subprocess
import time
import unittest

from http_helpers import raw_request, split_response, start_http

ATTACKER = "127.0.0.2"


def fill_root(root):
    with open(os.path.join(root, "hello.txt"), "wb") as f:
        f.write(b"hello\n")
    os.makedirs(os.path.join(root, "dir"))


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def connect_from(source, port, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def is_closed(s):
    """True when the server has closed s (end of stream or reset); reads what is waiting."""
    s.setblocking(False)
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


class HttpLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 8192)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        cls.q, cls.port = start_http(fill_root)

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)

    def curl_hello(self):
        """curl from 127.0.0.1; returns (body, seconds)."""
        t0 = time.time()
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "--interface", "127.0.0.1",
                            "http://127.0.0.1:%d/hello.txt" % self.port],
                           capture_output=True, timeout=20)
        return r.stdout, time.time() - t0

    def wait_quiet(self, limit=40, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline and threads_of(self.q.proc.pid) > limit:
            time.sleep(0.2)

    def test_drip_fed_crowd_from_one_address(self):
        # 3,000 connections from one address, each sending one byte now and then (every 8 s).
        base_threads = threads_of(self.q.proc.pid)
        crowd = []
        try:
            t0 = time.time()
            for _ in range(3000):
                try:
                    s = connect_from(ATTACKER, self.port)
                    s.send(b"G")
                    crowd.append(s)
                except OSError:
                    pass
            self.assertGreater(len(crowd), 2500)
            most_threads = 0
            answers = []
            next_drip = t0 + 8
            # Bounded: 14 s of load, probing all along.
            while time.time() < t0 + 14:
                most_threads = max(most_threads, threads_of(self.q.proc.pid))
                body, took = self.curl_hello()
                answers.append((body, took))
                if time.time() >= next_drip:
                    next_drip += 8
                    for s in crowd:
                        try:
                            s.send(b"E")
                        except OSError:
                            pass
                time.sleep(0.3)
            # Another address is served at once, every time, while the crowd is there.
            for body, took in answers:
                self.assertEqual(body, b"hello\n")
                self.assertLess(took, 3.0)
            # One address holds at most its share of threads (64), not one per connection.
            self.assertLess(most_threads - base_threads, 64 + 40)
            # Those past the limit were answered 503 and closed; the admitted ones were closed
            # at the idle limit counted over their whole request, the drip notwithstanding.
            still_open = [s for s in crowd if not is_closed(s)]
            self.assertEqual(still_open, [])
            self.q.wait_log(r"HTTP Warn: client \[127\.0\.0\.2\] holds 64 connections, the most "
                            r"one address may: its new connections are answered 503 Service "
                            r"Unavailable")
        finally:
            for s in crowd:
                s.close()
        self.wait_quiet(base_threads + 10)

    def test_past_the_limit_in_all_connections_get_503(self):
        held = []
        try:
            # Five addresses with 60 connections each: 300, past the limit of 256 in all.
            for i in range(5):
                for _ in range(60):
                    try:
                        s = connect_from("127.0.1.%d" % (i + 1), self.port)
                        s.send(b"GET /hello.txt HTTP/1.0\r\n")  # not complete: held
                        held.append(s)
                    except OSError:
                        pass
            time.sleep(1.0)
            data, _ = raw_request_from("127.0.2.1", self.port, b"GET /hello.txt HTTP/1.0\r\n\r\n")
            status, headers, body = split_response(data)
            self.assertEqual(status, "HTTP/1.0 503 Service Unavailable")
            self.assertEqual(headers.get("Content-Length"), str(len(body)))
            self.q.wait_log(r"HTTP Warn: 256 connections at once, the most this server serves: "
                            r"new connections are answered 503 Service Unavailable")
        finally:
            for s in held:
                s.close()
        # Once they are gone, everyone is served again.
        deadline = time.time() + 10
        while time.time() < deadline:
            data, _ = raw_request_from("127.0.2.1", self.port,
                                       b"GET /hello.txt HTTP/1.0\r\n\r\n")
            if data.startswith(b"HTTP/1.0 200 OK"):
                break
            time.sleep(0.2)
        else:
            self.fail("still refused after the connections closed")


def raw_request_from(source, port, data, timeout=10):
    with connect_from(source, port, timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                b = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return out, True
            if not b:
                return out, True
            out += b


class HttpClientText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q, cls.port = start_http(fill_root)

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)

    def test_redirect_names_this_server_only(self):
        for target, location in ((b"//evil.example/..", "/evil.example/../"),
                                 (b"//dir", "/dir/"), (b"/%2F%2Fdir", "/dir/")):
            with self.subTest(target=target):
                data, _ = raw_request(self.port, b"GET " + target + b" HTTP/1.0\r\n\r\n")
                status, headers, _ = split_response(data)
                self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
                self.assertEqual(headers["Location"], location)
        # curl follows it and stays here.
        r = subprocess.run(["curl", "-sS", "-L", "--max-redirs", "2", "-o", "/dev/null", "-w",
                            "%{url_effective}", "http://127.0.0.1:%d//dir" % self.port],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "http://127.0.0.1:%d/dir/" % self.port)

    def test_line_breaks_of_a_client_are_escaped_in_the_log(self):
        data, _ = raw_request(self.port, b"GET /x%0d%0aHTTP%20Inf:%20forged%0a HTTP/1.0\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.0 404 Resource not found"))
        self.q.wait_log(re.escape(r"HTTP Err: 404 Resource not found. "
                                  r"[/x\x0D\x0AHTTP Inf: forged\x0A] Client [127.0.0.1]"))
        text = self.q.log_text()
        self.assertNotIn("\nHTTP Inf: forged", text)
        self.assertNotIn("\rHTTP Inf: forged", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
