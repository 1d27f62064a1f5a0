"""The running program under a service manager: readiness and stop notifications on a fake
NOTIFY_SOCKET, and journal priorities on standard error."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import Quilo, free_port  # noqa: E402


class NotifySocket:
    """A datagram socket that plays the service manager's end of NOTIFY_SOCKET."""

    def __init__(self, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "quilo-test-%s" % uuid.uuid4().hex
            self.sock.bind("\0" + name)
            self.address = "@" + name
            self.dir = None
        else:
            self.dir = tempfile.mkdtemp(prefix="quilo-notify-")
            self.address = os.path.join(self.dir, "notify")
            self.sock.bind(self.address)

    def receive(self, timeout):
        """The next datagram's text, or None after the timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def tftp_get(port, name, dest):
    """Reads one file from 127.0.0.1 with the tftp-hpa client; True when it arrived."""
    if os.path.exists(dest):
        os.unlink(dest)
    r = subprocess.run(["tftp", "127.0.0.1", str(port), "-m", "binary", "-c", "get", name, dest],
                       capture_output=True, text=True, timeout=20)
    return r.returncode == 0 and "Error" not in r.stdout + r.stderr and os.path.exists(dest)


def udp_port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class Readiness(unittest.TestCase):
    def check_ready_then_stopping(self, abstract):
        notify = NotifySocket(abstract)
        self.addCleanup(notify.close)
        port = free_port()
        q = Quilo({"QUILO": {"QUILO_Services": 1}, "TFTP": {"TFTP_Port": port}},
                  env={"NOTIFY_SOCKET": notify.address})
        self.addCleanup(shutil.rmtree, q.tmp, True)
        self.addCleanup(q.stop)
        with open(os.path.join(q.root, "hello.txt"), "w") as f:
            f.write("hello\n")
        q.start(wait=False)
        message = notify.receive(20)
        self.assertEqual(message, "READY=1", q.stderr())
        # Ready means serving: the TFTP port is taken at that moment and a real client reads.
        self.assertTrue(udp_port_taken(port))
        self.assertTrue(tftp_get(port, "hello.txt", os.path.join(q.tmp, "got.txt")))
        with open(os.path.join(q.tmp, "got.txt")) as f:
            self.assertEqual(f.read(), "hello\n")
        self.assertIsNone(notify.receive(0.5))  # told once
        q.proc.send_signal(signal.SIGTERM)
        self.assertEqual(notify.receive(10), "STOPPING=1")
        self.assertEqual(q.proc.wait(10), 0)

    def test_path_socket(self):
        self.check_ready_then_stopping(abstract=False)

    def test_abstract_socket(self):
        self.check_ready_then_stopping(abstract=True)

    def test_console_stop_tells_stopping(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        with Quilo({"QUILO": {"QUILO_Services": 1}, "TFTP": {"TFTP_Port": free_port()}},
                   env={"NOTIFY_SOCKET": notify.address}) as q:
            self.assertEqual(notify.receive(20), "READY=1")
            q.ctl("suspend")
            q.ctl("start")
            # Suspending and starting from a console is no start and no stop of the program.
            self.assertIsNone(notify.receive(0.5))
            q.ctl("stop", check=False)
            self.assertEqual(notify.receive(10), "STOPPING=1")
            self.assertEqual(q.proc.wait(10), 0)


class JournalLevels(unittest.TestCase):
    """Under systemd standard error is the journal: every line starts with its priority."""

    def run_with_stream(self, matching):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", 0))  # the TFTP port is taken: the bind error box is level 0
        self.addCleanup(blocker.close)
        q = Quilo({"QUILO": {"QUILO_Services": 1}, "TFTP": {"TFTP_Port": blocker.getsockname()[1]}},
                  log_level=9)
        self.addCleanup(shutil.rmtree, q.tmp, True)
        # The harness sends standard error to this file (truncated, the same inode):
        # JOURNAL_STREAM names it, or another file.
        open(q.stderr_path, "wb").close()
        st = os.stat(q.stderr_path)
        q.env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino + (0 if matching else 1))
        q.start()
        try:
            q.wait_log(r"received 5 bytes from console|Thread", timeout=10)
            time.sleep(0.5)
        finally:
            q.stop()
        return [l for l in q.stderr().splitlines() if l]

    def test_priorities_when_stderr_is_the_journal(self):
        lines = self.run_with_stream(matching=True)
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[3-7]>", line)
        text = "\n".join(lines)
        # The bind error box, every line of it an error.
        self.assertRegex(text, r"<3>\[\d\d/\d\d [^\n]*Error 98")
        self.assertIn("<3>Quilo can not bind the TFTP port", text)
        # Detail above the default level is debug.
        self.assertRegex(text, r"<7>\[")

    def test_no_priorities_on_another_stream(self):
        lines = self.run_with_stream(matching=False)
        self.assertTrue(lines)
        for line in lines:
            self.assertNotRegex(line, r"^<\d>", line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
