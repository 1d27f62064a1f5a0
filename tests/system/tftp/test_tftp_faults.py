"""Faults: clients that vanish mid-transfer (their workers, sockets and files are freed), an
upload that fills the disk, and the limit of 1000 transfer records."""
import os
import resource
import socket
import subprocess
import threading
import time
import unittest

from quilo_harness import binary, run
from tftp_util import ACK, DATA, ERROR, OACK, RRQ, WRQ, Peer, ack, data, make_file, request, tftp_quilo


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_threads(pid, at_most, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc_status(pid, "Threads") <= at_most:
            return True
        time.sleep(0.1)
    return False


class VanishingClients(unittest.TestCase):
    def test_200_vanishing_clients_leave_nothing_behind(self):
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 1, "TFTP_MaxRetransmit": 2, "TFTP_MinInterFrameDelay": 0},
                       env={"ASAN_OPTIONS": "quarantine_size_mb=4"})
        make_file(os.path.join(q.root, "v.bin"), 40 * 1024, seed=31)
        with q:
            pid = q.proc.pid
            base_threads = proc_status(pid, "Threads")

            def batch(first):
                peers = []
                for i in range(first, first + 50):
                    p = Peer(q.port, timeout=3)
                    opts = [("windowsize", 4)] if i % 2 else []
                    p.send_raw(request(RRQ, "v.bin", options=opts))
                    got = p.recv()
                    if got[0] == OACK:
                        p.send(ack(0))
                        got = p.recv()
                    self.assertEqual(got[:2], (DATA, 1))
                    k = 1 + i % 3                       # vanish after block k
                    if k > 1:
                        p.send(ack(1))
                    peers.append(p)
                # Half close their socket (the server's sends are refused), half stay silent.
                for i, p in enumerate(peers):
                    if i % 2 == 0:
                        p.close()
                self.assertTrue(wait_threads(pid, base_threads, 15), "workers did not end")
                for p in peers:
                    p.close()

            batch(0)
            batch(50)
            fds, rss = fd_count(pid), proc_status(pid, "VmRSS")
            batch(100)
            batch(150)
            self.assertLessEqual(fd_count(pid), fds)  # transient handles (log file) may close between
            self.assertLess(proc_status(pid, "VmRSS") - rss, 8 * 1024, "kB grown over 100 clients")
            with Peer(q.port) as p:
                self.assertEqual(len(p.download("v.bin")), 40 * 1024)


class DiskFull(unittest.TestCase):
    def test_upload_that_fills_the_disk_gets_error_3(self):
        q = tftp_quilo(level=1, extra={"TFTP_MinInterFrameDelay": 0})
        small = os.path.join(q.root, "small")
        os.makedirs(small)
        make_file(os.path.join(q.root, "other.bin"), 3 * 1024 * 1024, seed=37)
        r = run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small], check=False)
        if r.returncode != 0:
            q.__exit__(None, None, None)
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.strip())
        try:
            with q:
                # A download runs while the upload fails.
                out = os.path.join(q.tmp, "other.out")
                dl = subprocess.Popen([binary("quilo-tftp"), "get", "127.0.0.1", "other.bin", out, "--port",
                                       str(q.port), "--blksize", "512", "--windowsize", "1"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                with Peer(q.port) as p:
                    p.send_raw(request(WRQ, "small/fill.bin"))
                    self.assertEqual(p.recv()[:2], (ACK, 0))
                    block = os.urandom(512)
                    got = None
                    for i in range(1, 2000):
                        p.send(data(i, block))
                        got = p.recv()
                        if got is None or got[0] != ACK:
                            break
                    self.assertEqual(got, (ERROR, 3, "Disk full or allocation exceeded"))
                self.assertEqual(dl.wait(120), 0)
                with open(out, "rb") as a, open(os.path.join(q.root, "other.bin"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                q.wait_log(r"TFTP Err: File <small\\fill\.bin> : error 28 in write; No space left on device")
                # Nothing under the final name, and the temporary file is gone with the worker.
                deadline = time.time() + 5
                while os.listdir(small) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(os.listdir(small), [])
        finally:
            run(["umount", small], check=False)


class RecordLimit(unittest.TestCase):
    def test_1000_records_drop_the_next_request(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 and hard >= 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))   # inherited by quilo
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 24, "TFTP_MaxRetransmit": 2, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "r.bin"), 2000)
        with q:
            pid = q.proc.pid
            base = proc_status(pid, "Threads")
            # Fifty addresses of 20 transfers each: one address alone is held to its own limit.
            socks = []
            for a in range(50):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.1.%d" % (a + 1), 0))
                socks.append(s)
            try:
                # In steps of 50, each taken in before the next, so that no request is lost
                # in a full socket buffer (a few threads of the base count come and go).
                for first in range(0, 1000, 50):
                    for i in range(first, first + 50):
                        socks[i % 50].sendto(request(RRQ, "r.bin", options=[("x", i)]), ("127.0.0.1", q.port))
                    deadline = time.time() + 5
                    while time.time() < deadline and proc_status(pid, "Threads") < base + first + 45:
                        time.sleep(0.01)
                deadline = time.time() + 10
                while time.time() < deadline and q.log_text().count("Read file <r.bin>") < 1000:
                    time.sleep(0.05)
                self.assertEqual(q.log_text().count("Read file <r.bin>"), 1000)
                socks[7].sendto(request(RRQ, "r.bin", options=[("x", "last")]), ("127.0.0.1", q.port))
                q.wait_log(r"TFTP Err: max # of threads reached, connection from 127\.0\.1\.8 dropped")
                self.assertEqual(q.log_text().count("Read file <r.bin>"), 1000)
            finally:
                for s in socks:
                    s.close()
            self.assertTrue(wait_threads(pid, base, 30), "workers did not end")
            with Peer(q.port) as p:
                self.assertEqual(len(p.download("r.bin")), 2000)


class ServiceStop(unittest.TestCase):
    def test_suspend_ends_a_worker_waiting_for_an_answer_at_once(self):
        # A long time-out: the worker waits in its receive for up to 20 s unless the stop
        # reaches it there.
        q = tftp_quilo(level=1, extra={"TFTP_Timeout": 20, "TFTP_MinInterFrameDelay": 0})
        make_file(os.path.join(q.root, "s.bin"), 40 * 1024, seed=7)
        with q:
            pid = q.proc.pid
            with Peer(q.port, timeout=5) as p:
                p.send_raw(request(RRQ, "s.bin"))
                self.assertEqual(p.recv()[:2], (DATA, 1))
                during = proc_status(pid, "Threads")
                started = time.time()
                q.ctl("suspend")
                self.assertEqual(p.recv(), (ERROR, 99, "Canceled by administrator"))
                # The worker and the service thread end.
                self.assertTrue(wait_threads(pid, during - 2, 5), "worker still waiting")
                self.assertLess(time.time() - started, 5)


if __name__ == "__main__":
    unittest.main()
