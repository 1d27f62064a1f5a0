"""quilo --headless serving its working directory over HTTP to curl and wget: files, HEAD,
ranges, redirects, both listings, a sparse file over 4 GiB, split requests, the idle drop,
and what reaches the log and the console."""
import os
import socket
import subprocess
import tempfile
import time
import unittest

from http_helpers import (ConsoleLink, HTTP_RECORD, curl, http_record_fields, raw_request,
                          split_response, start_http)

FILE1000 = (bytes(range(256)) * 4)[:1000]
FOUR_GIB = 1 << 32
SPARSE_SIZE = 5 << 30
MARKER = b"beyond4GiB"


def fill_root(root):
    with open(os.path.join(root, "hello.txt"), "wb") as f:
        f.write(b"hello world\n")
    with open(os.path.join(root, "file1000.bin"), "wb") as f:
        f.write(FILE1000)
    os.makedirs(os.path.join(root, "dir", "sub"))
    with open(os.path.join(root, "dir", "a.txt"), "wb") as f:
        f.write(b"0123456789")
    with open(os.path.join(root, "dir", "big.bin"), "wb") as f:
        f.write(b"b" * 5000)
    os.makedirs(os.path.join(root, "site"))
    with open(os.path.join(root, "site", "index.htm"), "wb") as f:
        f.write(b"<p>welcome</p>")
    sparse = os.path.join(root, "sparse.img")
    subprocess.run(["truncate", "-s", str(SPARSE_SIZE), sparse], check=True)
    with open(sparse, "r+b") as f:
        f.seek(FOUR_GIB + 100)
        f.write(MARKER)


class HttpClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q, cls.port = start_http(fill_root)
        cls.base = "http://127.0.0.1:%d" % cls.port
        cls.console = ConsoleLink(cls.q)
        cls.tmp = tempfile.mkdtemp(prefix="quilo-http-clients-")

    @classmethod
    def tearDownClass(cls):
        cls.console.close()
        cls.q.__exit__(None, None, None)
        subprocess.run(["rm", "-rf", cls.tmp])

    def get(self, path, *args):
        r = curl("-D", "-", "-o", "-", *args, self.base + path)
        self.assertEqual(r.returncode, 0, r.stderr)
        return split_response(r.stdout)

    def test_get_and_head_with_curl(self):
        for path in ("/hello.txt", "/dir/", "/site/", "/nothing.txt", "/~imgFile"):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                r = curl("-I", self.base + path)
                hstatus, hheaders, hbody = split_response(r.stdout)
                self.assertEqual(hstatus, status)
                self.assertEqual(hbody, b"")
                for h in (headers, hheaders):
                    h.pop("Date", None)
                self.assertEqual(hheaders, headers)
                if "Content-Length" in headers:
                    self.assertEqual(int(headers["Content-Length"]), len(body))
        status, headers, body = self.get("/hello.txt")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"hello world\n")
        self.assertEqual(headers["Content-Type"], "text/plain")
        self.assertEqual(headers["Server"], "Quilo v3.2.0 HTML module")
        self.assertEqual(headers["Connection"], "close")

    def test_ranges_with_curl_and_wget(self):
        cases = [("100-", 206, FILE1000[100:], "bytes 100-999/1000"),
                 ("0-499", 206, FILE1000[:500], "bytes 0-499/1000"),
                 ("0-5000", 206, FILE1000, "bytes 0-999/1000"),
                 ("-10", 206, FILE1000[-10:], "bytes 990-999/1000"),
                 ("2000-", 416, None, "bytes */1000")]
        for rng, code, body, content_range in cases:
            with self.subTest(range=rng):
                status, headers, got = self.get("/file1000.bin", "-r", rng)
                self.assertIn(" %d " % code, status + " ")
                self.assertEqual(headers["Content-Range"], content_range)
                if body is not None:
                    self.assertEqual(got, body)
        # wget -c continues a partial download with a range request.
        part = os.path.join(self.tmp, "file1000.bin")
        with open(part, "wb") as f:
            f.write(FILE1000[:300])
        r = subprocess.run(["wget", "-q", "-c", "-O", part, self.base + "/file1000.bin"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), FILE1000)
        self.q.wait_log(r"HTTP Err: 416 Requested range not satisfiable\. \[/file1000\.bin\] "
                        r"Client \[127\.0\.0\.1\]")

    def test_redirect_and_both_listings(self):
        status, headers, body = self.get("/dir")
        self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
        self.assertEqual(headers["Location"], "/dir/")
        self.assertEqual(body, b'301 - Moved permanently to <a href="/dir/">/dir/</a>')
        # curl follows it and gets the plain listing.
        r = curl("-L", self.base + "/dir")
        page = r.stdout.decode("latin-1")
        self.assertIn("<h1>Index of /dir/</h1>", page)
        self.assertIn('<a href="./sub/">sub/</a>', page)
        self.assertRegex(page, r'<a href="\./big\.bin">big\.bin</a> +\d\d-\w\w\w-\d{4} \d\d:\d\d +5000')
        self.assertLess(page.index("sub/"), page.index("a.txt"), "folders first")
        # wget (capital W in its agent) gets the HTML table.
        r = subprocess.run(["wget", "-q", "-O", "-", self.base + "/dir/"], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        html = r.stdout.decode("utf-8")
        self.assertIn("<div id=folder>/dir/</div>", html)
        self.assertIn('<a href="?sort=asn">Filesize</a>', html)
        self.assertIn("Found: 1 folders and 2 files (4.89 KB)", html)
        status, headers, body = self.get("/site/")
        self.assertEqual(body, b"<p>welcome</p>")
        self.assertEqual(headers["Content-Type"], "text/html")
        self.q.wait_log(r"HTTP Inf: 200 OK\. Browse Page \[/dir/\] Client \[127\.0\.0\.1\] ")
        self.q.wait_log(r"HTTP Inf: 301 Moved Permanently\. \[/dir\] Client \[127\.0\.0\.1\] ")

    def test_sparse_file_over_4gib(self):
        status, headers, _ = split_response(curl("-I", self.base + "/sparse.img").stdout)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["Content-Length"], str(SPARSE_SIZE))
        first = FOUR_GIB + 100
        status, headers, body = self.get("/sparse.img", "-r", "%d-%d" % (first, first + 9))
        self.assertEqual(status, "HTTP/1.1 206 Partial Content")
        self.assertEqual(headers["Content-Range"], "bytes %d-%d/%d" % (first, first + 9, SPARSE_SIZE))
        self.assertEqual(body, MARKER)
        r = curl("-o", "/dev/null", "-w", "%{size_download} %{http_code}",
                 self.base + "/sparse.img", timeout=120)
        self.assertEqual(r.stdout.decode(), "%d 200" % SPARSE_SIZE)

    def test_split_request_is_answered_once_complete(self):
        chunks = [b"GET /hello", b".txt HTTP/1.0\r\n", b"User-Agent: split\r\n", b"\r\n"]
        data, closed = raw_request(self.port, None, chunks=chunks, pause=0.3)
        status, headers, body = split_response(data)
        self.assertTrue(closed)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"hello world\n")

    def test_client_that_sends_nothing_is_dropped_after_10s(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            t0 = time.time()
            self.assertEqual(s.recv(10), b"")
            waited = time.time() - t0
        self.assertGreater(waited, 9.0)
        self.assertLess(waited, 11.5)

    def test_log_lines_and_console_records(self):
        self.get("/hello.txt")
        self.get("/missing.txt")
        self.q.wait_log(r"HTTP Inf: 200 OK\. Resource \[/hello\.txt\] Client \[127\.0\.0\.1\] ")
        self.q.wait_log(r"HTTP Err: 404 Resource not found\. \[/missing\.txt\] Client \[127\.0\.0\.1\]")
        for resource, status in (("/hello.txt", "200 OK"), ("/missing.txt", "404 Resource not found")):
            payload = self.console.wait_for(
                HTTP_RECORD, lambda p, r=resource: http_record_fields(p)[1] == r)
            self.assertEqual(http_record_fields(payload), ("127.0.0.1", resource, status))


if __name__ == "__main__":
    unittest.main(verbosity=2)
