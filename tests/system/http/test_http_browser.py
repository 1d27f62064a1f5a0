"""A real browser against quilo --headless: headless Chromium opens the HTML listing, follows
its sort-by-size header link, and the rendered DOM is checked; a screenshot of the sorted page
is kept as an artifact. A page of the tree also checks that Chromium decodes the built-in
images."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from http_helpers import start_http
from quilo_harness import BIN

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage"]
EVIL = '<b>bold & "quoted".txt'

CHECK_PAGE = b"""<html><body><div id=out>pending</div>
<img src="/~imgFile"><img src="/~imgFolder"><img src="/~imgUpFolder"><img src="/favicon.ico">
<script>
window.addEventListener('load', function () {
  var r = [];
  document.querySelectorAll('img').forEach(function (i) {
    r.push(i.getAttribute('src') + '=' + i.naturalWidth + 'x' + i.naturalHeight);
  });
  document.getElementById('out').textContent = r.join(' ');
});
</script></body></html>"""


def fill_root(root):
    sizes = {"small.txt": 10, "medium.bin": 5000, "large.bin": 2 << 20, EVIL: 100}
    for name, size in sizes.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)
    os.makedirs(os.path.join(root, "folder"))
    with open(os.path.join(root, "check.htm"), "wb") as f:
        f.write(CHECK_PAGE)


def artifact_dir():
    d = os.path.join(os.path.dirname(os.path.abspath(BIN)), "artifacts")
    os.makedirs(d, exist_ok=True)
    return d


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class HttpBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q, cls.port = start_http(fill_root)
        cls.base = "http://127.0.0.1:%d" % cls.port
        cls.profile = tempfile.mkdtemp(prefix="quilo-chromium-")

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def chromium(self, *args):
        cmd = ["chromium"] + FLAGS + ["--user-data-dir=" + self.profile] + list(args)
        r = subprocess.run(cmd, capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1")[-2000:])
        return r.stdout.decode("utf-8", "replace")

    def dom(self, url):
        return self.chromium("--virtual-time-budget=3000", "--dump-dom", url)

    @staticmethod
    def row_names(dom):
        return re.findall(r'<img src="/~img(?:File|Folder)"> <b>(.*?)</b>', dom)

    def test_listing_sorted_by_size_through_the_header_link(self):
        first = self.dom(self.base + "/")
        link = re.search(r'<a href="([^"]*)">Filesize</a>', first)
        self.assertIsNotNone(link, first[-3000:])
        self.assertEqual(link.group(1), "?sort=asn")
        self.assertEqual(self.row_names(first)[0], "folder", "folders first by name")

        url = self.base + "/" + link.group(1)
        sorted_dom = self.dom(url)
        escaped = "&lt;b&gt;bold &amp; \"quoted\".txt"
        self.assertEqual(self.row_names(sorted_dom),
                         ["small.txt", escaped, "check.htm", "medium.bin", "large.bin", "folder"])
        # The hostile name stayed text: no <b> element holds "bold".
        self.assertNotIn("<b>bold", sorted_dom)
        # Its link decodes back to the file.
        href = re.search(r'<a href="(\./%3Cb%3Ebold[^"]*)">', sorted_dom)
        self.assertIsNotNone(href)
        # The size header link now flips to descending.
        self.assertIn('<a href="?sort=dsn">Filesize</a>', sorted_dom)
        self.assertIn("Found: 1 folders and 5 files (2.01 MB)", sorted_dom)

        shot = os.path.join(artifact_dir(), "http_listing_by_size.png")
        if os.path.exists(shot):
            os.remove(shot)
        self.chromium("--screenshot=" + shot, "--window-size=1000,700",
                      "--virtual-time-budget=3000", url)
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(png), 5000)
        # The browser fetched the pictures the page names.
        self.q.wait_log(r"HTTP Inf: 200 OK\. Resource \[/~imgFile\] Client \[127\.0\.0\.1\] ")
        self.q.wait_log(r"HTTP Inf: 200 OK\. Browse Page \[/\] Client \[127\.0\.0\.1\] ")

    def test_browser_decodes_the_built_in_images(self):
        dom = self.dom(self.base + "/check.htm")
        out = re.search(r'<div id="out">(.*?)</div>', dom)
        self.assertIsNotNone(out, dom[-2000:])
        self.assertEqual(sorted(out.group(1).split()),
                         ["/favicon.ico=16x16", "/~imgFile=16x16", "/~imgFolder=16x16",
                          "/~imgUpFolder=16x16"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
