"""Quilo's TFTP server with real clients from Debian: tftp-hpa (lock-step), atftp (windowed),
curl (blksize, tsize), busybox tftp, and quilo-tftp. Every download is compared byte for byte."""
import concurrent.futures
import hashlib
import os
import subprocess
import unittest

from quilo_harness import binary, run
from tftp_util import have, make_file, tftp_quilo


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = tftp_quilo(level=1, extra={"TFTP_MD5File": 1, "TFTP_MinInterFrameDelay": 0})
        r = cls.q.root
        make_file(os.path.join(r, "boot", "pxelinux.0"), 46909)
        make_file(os.path.join(r, "exact1024.bin"), 1024, seed=3)
        make_file(os.path.join(r, "big40.bin"), 40 * 1024 * 1024, seed=5)
        cls.q.start()
        cls.out = os.path.join(cls.q.tmp, "out")
        os.makedirs(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)

    def src(self, name):
        return os.path.join(self.q.root, name)

    def dst(self, name):
        return os.path.join(self.out, name)

    def get_with(self, tool, remote, local, blksize=None, window=None):
        port = str(self.q.port)
        if tool == "tftp-hpa":
            cmd = ["tftp", "-m", "binary", "127.0.0.1", port, "-c", "get", remote, local]
        elif tool == "atftp":
            cmd = ["atftp", "-g", "-r", remote, "-l", local]
            if blksize:
                cmd += ["--option", "blksize %d" % blksize]
            if window:
                cmd += ["--option", "windowsize %d" % window]
            cmd += ["127.0.0.1", port]
        elif tool == "curl":
            cmd = ["curl", "-sS", "-o", local, "tftp://127.0.0.1:%s/%s" % (port, remote)]
            if blksize:
                cmd[1:1] = ["--tftp-blksize", str(blksize)]
        elif tool == "busybox":
            cmd = ["busybox", "tftp", "-g", "-r", remote, "-l", local]
            if blksize:
                cmd += ["-b", str(blksize)]
            cmd += ["127.0.0.1", port]
        else:
            cmd = [binary("quilo-tftp"), "get", "127.0.0.1", remote, local, "--port", port]
            if blksize:
                cmd += ["--blksize", str(blksize)]
            if window:
                cmd += ["--windowsize", str(window)]
        return run(cmd, timeout=120, check=False)

    def test_downloads_with_every_client(self):
        cases = [
            ("tftp-hpa", None, None),
            ("atftp", 1468, 8),
            ("curl", 1468, None),
            ("busybox", 1024, None),
            ("quilo-tftp", 1468, 16),
        ]
        for tool, blk, win in cases:
            with self.subTest(tool=tool):
                if tool != "quilo-tftp" and not have(tool.split("-")[0] if tool != "tftp-hpa" else "tftp"):
                    self.skipTest("%s not installed" % tool)
                local = self.dst("pxe-" + tool)
                r = self.get_with(tool, "boot/pxelinux.0", local, blk, win)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(sha(local), sha(self.src("boot/pxelinux.0")))

    def test_1024_bytes_end_with_empty_block_3(self):
        local = self.dst("exact")
        r = self.get_with("quilo-tftp", "exact1024.bin", local, blksize="512", window="1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(local), sha(self.src("exact1024.bin")))
        self.q.wait_log(r"<exact1024\.bin>: sent blks=3 blkSz=512( winSz=1)?, Total 1024 bytes")

    def test_40mb_at_512_rolls_the_block_number_over(self):
        if not have("tftp"):
            self.skipTest("tftp-hpa not installed")
        local = self.dst("big40")
        r = self.get_with("tftp-hpa", "big40.bin", local)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sha(local), sha(self.src("big40.bin")))
        self.q.wait_log(r"<big40\.bin>: sent blks=81921 blkSz=512, Total 41943040 bytes", timeout=20)

    def test_md5_file_equals_md5sum_and_other_case_is_served(self):
        local = self.dst("case")
        r = self.get_with("quilo-tftp", "BOOT\\PXELINUX.0", local)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(local), sha(self.src("boot/pxelinux.0")))
        md5 = run(["md5sum", self.src("boot/pxelinux.0")]).stdout.split()[0]
        path = self.src("boot/pxelinux.0") + ".md5"
        self.q.wait_log(r"MD5 written into <.*pxelinux\.0\.md5>")
        with open(path) as f:
            self.assertEqual(f.read(), md5)
        self.assertIn("MD5: " + md5, r.stdout)

    def test_uploads_with_clients(self):
        src = self.dst("upload-src")
        make_file(src, 100000, seed=11)
        port = str(self.q.port)
        cases = [
            ("tftp", ["tftp", "-m", "binary", "127.0.0.1", port, "-c", "put", src, "up-hpa.bin"], "up-hpa.bin"),
            ("curl", ["curl", "-sS", "--tftp-blksize", "1468", "-T", src, "tftp://127.0.0.1:%s/up-curl.bin" % port], "up-curl.bin"),
            ("atftp", ["atftp", "-p", "-l", src, "-r", "up-atftp.bin", "--option", "blksize 1024", "127.0.0.1", port], "up-atftp.bin"),
            ("busybox", ["busybox", "tftp", "-p", "-l", src, "-r", "up-bb.bin", "127.0.0.1", port], "up-bb.bin"),
            ("quilo-tftp", [binary("quilo-tftp"), "put", "127.0.0.1", "up-q.bin", src, "--port", port, "--windowsize", "16"], "up-q.bin"),
        ]
        for tool, cmd, remote in cases:
            with self.subTest(tool=tool):
                if tool != "quilo-tftp" and not have(tool):
                    self.skipTest("%s not installed" % tool)
                r = run(cmd, timeout=60, check=False)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.q.wait_log(r"<%s>: rcvd blks=" % remote.replace(".", r"\."))
                self.assertEqual(sha(self.src(remote)), sha(src))

    def test_fifty_simultaneous_downloads(self):
        make_file(self.src("fifty.bin"), 2 * 1024 * 1024, seed=13)

        def one(i):
            local = self.dst("fifty-%d" % i)
            cmd = [binary("quilo-tftp"), "get", "127.0.0.1", "fifty.bin", local, "--port",
                   str(self.q.port), "--windowsize", "8"]
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
            return r.returncode, local

        with concurrent.futures.ThreadPoolExecutor(50) as ex:
            results = list(ex.map(one, range(50)))
        want = sha(self.src("fifty.bin"))
        for rc, local in results:
            self.assertEqual(rc, 0)
            self.assertEqual(sha(local), want)


class ErrorSimulator(unittest.TestCase):
    def test_dropped_packets_are_recovered_by_real_clients(self):
        q = tftp_quilo(level=1, extra={"TFTP_ErrorSimulator": "fix|3,5", "TFTP_MinInterFrameDelay": 0,
                                       "TFTP_Timeout": 1})
        make_file(os.path.join(q.root, "sim.bin"), 20000, seed=17)
        with q:
            out = os.path.join(q.tmp, "got")
            cases = [
                ("tftp", ["tftp", "-m", "binary", "127.0.0.1", str(q.port), "-c", "get", "sim.bin", out]),
                ("curl", ["curl", "-sS", "--tftp-blksize", "1024", "-o", out, "tftp://127.0.0.1:%d/sim.bin" % q.port]),
                ("quilo-tftp", [binary("quilo-tftp"), "get", "127.0.0.1", "sim.bin", out, "--port", str(q.port),
                                "--blksize", "1024", "--windowsize", "4"]),
            ]
            for tool, cmd in cases:
                with self.subTest(tool=tool):
                    if tool != "quilo-tftp" and not have(tool):
                        self.skipTest("%s not installed" % tool)
                    before = q.log_text().count("TFTP Inf: dropping packet #3")
                    r = run(cmd, timeout=60, check=False)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(sha(out), sha(os.path.join(q.root, "sim.bin")))
                    self.assertEqual(q.log_text().count("TFTP Inf: dropping packet #3"), before + 1)
                    self.assertIn("TFTP Inf: dropping packet #5", q.log_text())


if __name__ == "__main__":
    unittest.main()
