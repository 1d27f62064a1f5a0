"""Hostile and careless clients: a flood from one address, ACKs of blocks never sent, links in
place of the files the service writes, lying sizes, uploads that stop half-way (the old file
stays as it was, no temporary file stays behind) and a FIFO in the root."""
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from quilo_harness import binary
from tftp_util import ACK, DATA, ERROR, OACK, RRQ, WRQ, Peer, ack, data, have, make_file, request, tftp_quilo


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def temp_files(root):
    found = []
    for d, _dirs, files in os.walk(root):
        found += [os.path.join(d, f) for f in files if f.startswith(".quilo-part-")]
    return found


def wait_no_temp(root, timeout=15):
    """The temporary file goes with its worker, just after the client got its answer."""
    deadline = time.time() + timeout
    while temp_files(root) and time.time() < deadline:
        time.sleep(0.05)
    return temp_files(root)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Peer2(Peer):
    """A peer on another loopback address than the flood's."""

    def __init__(self, port, address, timeout=5.0):
        super().__init__(port, timeout)
        self.s.close()
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((address, 0))
        self.s.settimeout(timeout)


class Flood(unittest.TestCase):
    def test_flood_from_one_address_holds_few_threads_and_others_are_served(self):
        q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "f.bin"), 300 * 1024, seed=3)
        with q:
            pid = q.proc.pid
            base = threads_of(pid)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            stop = threading.Event()

            def flood():
                i = 0
                while not stop.is_set() and i < 20000:
                    s.sendto(request(RRQ, "f.bin", options=[("timeout", 255), ("x", i)]), ("127.0.0.1", q.port))
                    i += 1
                    if i % 200 == 0:
                        time.sleep(0.01)

            for i in range(1000):
                s.sendto(request(RRQ, "f.bin", options=[("timeout", 255), ("x", i)]), ("127.0.0.1", q.port))
            q.wait_log(r"TFTP Err: 64 transfers from 127\.0\.0\.1 already running, request dropped")
            t = threading.Thread(target=flood)
            t.start()
            try:
                started = time.time()
                if have("curl"):
                    out = os.path.join(q.tmp, "f.out")
                    r = subprocess.run(["curl", "-sS", "--interface", "127.0.0.2", "--max-time", "20", "-o", out,
                                        "tftp://127.0.0.1:%d/f.bin" % q.port], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = read(out)
                else:
                    with Peer2(q.port, "127.0.0.2") as p:
                        got = p.download("f.bin")
                self.assertEqual(got, read(os.path.join(q.root, "f.bin")))
                self.assertLess(time.time() - started, 10)
                self.assertLessEqual(threads_of(pid), base + 64 + 4)
            finally:
                stop.set()
                t.join(30)
                s.close()


class WrongAcks(unittest.TestCase):
    def test_acks_of_blocks_never_sent_end_the_transfer(self):
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 3, "TFTP_MaxRetransmit": 4, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "w.bin"), 100 * 1024, seed=5)
        with q:
            for name, opts in (("lock-step", []), ("window", [("windowsize", 4)])):
                with self.subTest(name), Peer(q.port, timeout=0.8) as p:
                    p.send_raw(request(RRQ, "w.bin", options=opts))
                    got = p.recv()
                    if got[0] == OACK:
                        p.send(ack(0))
                    ended, deadline = None, time.time() + 20
                    while time.time() < deadline:
                        p.send(ack(0x1234))
                        got = p.recv(0.8)
                        if got and got[0] == ERROR:
                            ended = got
                            break
                    self.assertIsNotNone(ended, "the transfer never ended")
                    q.wait_log(r"TFTP Err: Ack of block 16#4660 (never sent|out of sequence)")


class LinksInPlace(unittest.TestCase):
    def test_dir_txt_and_md5_links_are_replaced_not_written_through(self):
        q = tftp_quilo(level=1, extra={"TFTP_DirTextFile": 1, "TFTP_MD5File": 1, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "a.bin"), 5000, seed=9)
        outside = os.path.join(q.tmp, "outside")
        os.makedirs(outside)
        victims = {}
        for name in ("dir.txt", "a.bin.md5"):
            v = os.path.join(outside, name + ".victim")
            with open(v, "wb") as f:
                f.write(b"precious\n")
            os.symlink(v, os.path.join(q.root, name))
            victims[name] = v
        with q:
            with Peer(q.port) as p:
                self.assertEqual(len(p.download("a.bin")), 5000)
            q.wait_log(r"TFTP Inf: MD5 written into")
            for name, v in victims.items():
                with self.subTest(name):
                    self.assertEqual(read(v), b"precious\n")
                    self.assertFalse(os.path.islink(os.path.join(q.root, name)))
            self.assertIn(b"a.bin", read(os.path.join(q.root, "dir.txt")))
            self.assertEqual(len(read(os.path.join(q.root, "a.bin.md5")).strip()), 32)
            self.assertEqual(temp_files(q.root), [])


class UploadChecks(unittest.TestCase):
    def test_bad_sizes_and_long_blocks_are_errors_and_keep_nothing(self):
        q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        cases = [
            ("negative tsize", [("tsize", "-5")], 512, (ERROR, 8), r"WRQ <neg\.bin> refused: invalid tsize"),
            ("absurd tsize", [("tsize", str(2 ** 50))], 512, (ERROR, 3), r"WRQ <abs\.bin> refused: tsize 1125899906842624"),
            ("DATA longer than blksize", [("blksize", "512")], 600, (ERROR, 4),
             r"DATA block #1 of 600 bytes exceeds the block size 512, file <long\.bin>"),
            ("fewer bytes than tsize", [("tsize", "2000")], 100, (ERROR, 0), r"<short\.bin>: 100 bytes received, 2000 announced"),
        ]
        names = {"negative tsize": "neg.bin", "absurd tsize": "abs.bin", "DATA longer than blksize": "long.bin",
                 "fewer bytes than tsize": "short.bin"}
        with q:
            for case, opts, first_len, expect, log in cases:
                with self.subTest(case), Peer(q.port) as p:
                    name = names[case]
                    p.send_raw(request(WRQ, name, options=opts))
                    got = p.recv()
                    if got[0] == OACK:
                        p.send(data(1, os.urandom(first_len)))
                        got = p.recv()
                    self.assertEqual(got[:2], expect)
                    q.wait_log(log)
                    self.assertFalse(os.path.exists(os.path.join(q.root, name)))
                    self.assertEqual(wait_no_temp(q.root), [])


class UploadKeepsOldFile(unittest.TestCase):
    def upload_part(self, q, name, blocks):
        p = Peer(q.port)
        p.send_raw(request(WRQ, name))
        self.assertEqual(p.recv()[:2], (ACK, 0))
        for i in range(1, blocks + 1):
            p.send(data(i, b"N" * 512))
            self.assertEqual(p.recv()[:2], (ACK, i))
        return p

    def test_silent_client_leaves_the_old_file_and_no_temporary(self):
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 1, "TFTP_MaxRetransmit": 2, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "old.bin"), 3000, seed=11)
        old = read(os.path.join(q.root, "old.bin"))
        with q:
            p = self.upload_part(q, "old.bin", 3)
            try:
                # While the upload runs the old file is served whole and the new one is hidden.
                self.assertEqual(read(os.path.join(q.root, "old.bin")), old)
                temps = temp_files(q.root)
                self.assertEqual(len(temps), 1)
                with Peer(q.port) as r:
                    self.assertEqual(r.download("old.bin"), old)
                    r2 = Peer(q.port)
                    r2.send_raw(request(RRQ, os.path.basename(temps[0])))
                    self.assertEqual(r2.recv()[:2], (ERROR, 1))
                    r2.close()
                q.wait_log(r"TFTP Err: TIMEOUT while waiting for Data block", timeout=15)
            finally:
                p.close()
            self.assertEqual(wait_no_temp(q.root), [])
            self.assertEqual(read(os.path.join(q.root, "old.bin")), old)
            # A whole upload replaces it.
            p = self.upload_part(q, "old.bin", 2)
            p.send(data(3, b"end"))
            self.assertEqual(p.recv()[:2], (ACK, 3))
            p.close()
            q.wait_log(r"<old\.bin>: rcvd blks=3")
            self.assertEqual(read(os.path.join(q.root, "old.bin")), b"N" * 1024 + b"end")

    def test_kill_of_the_server_mid_upload_then_restart_removes_the_temporary(self):
        q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "sub", "k.bin"), 2000, seed=13)
        old = read(os.path.join(q.root, "sub", "k.bin"))
        with q:
            p = self.upload_part(q, "sub/k.bin", 4)
            self.assertEqual(len(temp_files(q.root)), 1)
            q.proc.send_signal(signal.SIGKILL)
            q.proc.wait(10)
            p.close()
            self.assertEqual(read(os.path.join(q.root, "sub", "k.bin")), old)
            self.assertEqual(len(temp_files(q.root)), 1)
            q._stderr.close()
            q.start()
            q.wait_log(r"TFTP Inf: removed <.*\.quilo-part-\w+>, left by an unfinished upload")
            self.assertEqual(temp_files(q.root), [])
            self.assertEqual(read(os.path.join(q.root, "sub", "k.bin")), old)

    def test_kill_of_the_client_tool_mid_upload(self):
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 1, "TFTP_MaxRetransmit": 2, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "c.bin"), 1000, seed=17)
        old = read(os.path.join(q.root, "c.bin"))
        src = os.path.join(q.tmp, "big.src")
        make_file(src, 64 * 1024 * 1024, seed=19)
        with q:
            cl = subprocess.Popen([binary("quilo-tftp"), "put", "127.0.0.1", "c.bin", src, "--port", str(q.port),
                                   "--blksize", "512", "--windowsize", "1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.time() + 10
                while not temp_files(q.root) and time.time() < deadline:
                    time.sleep(0.02)
                time.sleep(0.3)
                self.assertEqual(len(temp_files(q.root)), 1)
            finally:
                cl.send_signal(signal.SIGKILL)
                cl.wait(10)
            # The transfer ends on the refused send or the time-out, whichever comes first.
            self.assertEqual(wait_no_temp(q.root), [])
            self.assertEqual(read(os.path.join(q.root, "c.bin")), old)


class OnlyRegularFiles(unittest.TestCase):
    def test_fifo_gets_an_error_at_once(self):
        q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        os.mkfifo(os.path.join(q.root, "pipe"))
        make_file(os.path.join(q.root, "ok.bin"), 1000, seed=23)
        with q:
            with Peer(q.port, timeout=3) as p:
                started = time.time()
                p.send_raw(request(RRQ, "pipe"))
                got = p.recv()
                self.assertIsNotNone(got, "no answer")
                self.assertEqual(got[0], ERROR)
                self.assertLess(time.time() - started, 2)
            with Peer(q.port) as p:
                self.assertEqual(len(p.download("ok.bin")), 1000)


if __name__ == "__main__":
    unittest.main()
