"""quilo-tftp against other servers: tftpd-hpa (in.tftpd) and atftpd, each started by the test
on a high port of 127.0.0.1 and stopped by its process id. GET and PUT, compared byte for byte."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from quilo_harness import BIN, binary, free_port, run
from tftp_util import make_file


def find_in_tftpd():
    """tftpd-hpa conflicts with atftpd as a Debian package; bench/tftp/fetch_tftpd_hpa.sh
    unpacks its server into the build directory."""
    for c in (os.path.join(BIN, "..", "peers", "root", "usr", "sbin", "in.tftpd"), shutil.which("in.tftpd")):
        # atftpd installs an in.tftpd of its own; only the real one will do.
        if c and os.access(c, os.X_OK) and os.path.basename(os.path.realpath(c)) == "in.tftpd":
            return c
    return None


class PeerServers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quilo-interop-")
        self.dir = os.path.join(self.tmp, "srv")
        os.makedirs(self.dir)
        make_file(os.path.join(self.dir, "f.bin"), 700001, seed=23)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, cmd, port):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        while time.time() < deadline:
            if f":{port} " in run(["ss", "-uln"], check=False).stdout:
                return
            time.sleep(0.05)
        self.fail("server did not listen: %s" % cmd)

    def exchange(self, port, window):
        src = os.path.join(self.dir, "f.bin")
        got = os.path.join(self.tmp, "got.bin")
        # The second pass polls for datagrams before sleeping, as the benchmark's client does.
        for blk, busy_poll in (("512", "0"), ("1468", "50")):
            with self.subTest(blksize=blk, window=window, busy_poll=busy_poll):
                r = run([binary("quilo-tftp"), "get", "127.0.0.1", "f.bin", got, "--port", str(port),
                         "--blksize", blk, "--windowsize", window, "--busy-poll", busy_poll],
                        timeout=60, check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Transfer OK\n"))
                with open(got, "rb") as a, open(src, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                name = "up-%s.bin" % blk
                r = run([binary("quilo-tftp"), "put", "127.0.0.1", name, src, "--port", str(port),
                         "--blksize", blk, "--windowsize", window, "--busy-poll", busy_poll],
                        timeout=60, check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(self.dir, name), "rb") as a, open(src, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_tftpd_hpa(self):
        exe = find_in_tftpd()
        if not exe:
            self.skipTest("in.tftpd not available")
        port = free_port()
        self.start([exe, "--foreground", "--listen", "--address", "127.0.0.1:%d" % port, "--user", "root",
                    "--create", "--secure", self.dir], port)
        self.exchange(port, "8")

    def test_atftpd(self):
        if not shutil.which("atftpd"):
            self.skipTest("atftpd not installed")
        port = free_port()
        self.start(["atftpd", "--daemon", "--no-fork", "--port", str(port), "--bind-address", "127.0.0.1",
                    "--user", "root.root", "--logfile", os.path.join(self.tmp, "atftpd.log"), self.dir], port)
        self.exchange(port, "16")

    def test_put_to_a_silent_server_fails_after_one_period(self):
        port = free_port()
        t0 = time.time()
        r = run([binary("quilo-tftp"), "put", "127.0.0.1", "x.bin", os.path.join(self.dir, "f.bin"),
                 "--port", str(port)], timeout=30, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Timeout: Server 127.0.0.1 did not answer", r.stderr)
        self.assertLess(time.time() - t0, 6)

    def test_bad_blocksize_is_refused_before_sending(self):
        r = run([binary("quilo-tftp"), "get", "127.0.0.1", "x", os.path.join(self.tmp, "x"), "--blksize", "256"],
                timeout=10, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Blocksize should be any number between 512 and 16348\nDefault: 1468", r.stderr)


if __name__ == "__main__":
    unittest.main()
