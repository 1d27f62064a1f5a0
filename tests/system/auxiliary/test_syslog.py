"""SYSLOG service with logger: messages reach the SYSLOG file and a reader of the FIFO,
high bytes arrive as ".", other datagrams are ignored, and no reader never blocks it."""
import os
import re
import shutil
import tempfile
import time
import unittest

from aux_topology import (SERVER, ServingTestCase, Topology, assert_alive, probe, require_root,
                          start_serving)

STAMP = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}"


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def wait_for(fn, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return fn()


class SyslogTest(ServingTestCase):
    @classmethod
    def serving_options(cls):
        return {"settings": {"SYSLOG": {"SYSLOG_SaveLogToFile": cls.file, "SYSLOG_ForwardLogToPipe": 1}},
                "env": {"TEMP": cls.tmp}}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quilo-aux-syslog-")
        cls.file = os.path.join(cls.tmp, "syslog.txt")
        fifo = os.path.join(cls.tmp, "QuiloSyslog")
        os.mkfifo(fifo, 0o600)
        cls.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        cls.piped = b""
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        os.close(cls.reader)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def pipe_text(self):
        try:
            while True:
                chunk = os.read(self.reader, 65536)
                if not chunk:
                    break
                type(self).piped += chunk
        except BlockingIOError:
            pass
        return self.piped

    def logger(self, message):
        r = self.net.client.exec(["logger", "-n", SERVER, "-P", "514", "-d", message],
                                 check=False, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_pipe_was_opened(self):
        self.q.wait_log(r"SYSLOG Inf: Named pipe QuiloSyslog created succesfully")

    def test_logger_message_reaches_file_and_pipe_with_high_bytes_as_dots(self):
        self.logger(b"boot step 1 caf\xc3\xa9 done".decode("utf-8"))
        want = b"boot step 1 caf.. done"
        lines = wait_for(lambda: [l for l in read_file(self.file).split(b"\n") if want in l])
        self.assertEqual(len(lines), 1, read_file(self.file))
        self.assertRegex(lines[0].decode("ascii"), r"^%s: <\d+>.*boot step 1 caf\.\. done\r$" % STAMP)
        self.assertTrue(wait_for(lambda: want in self.pipe_text()), self.piped)
        self.assertNotIn(b"\0", self.piped)  # the pipe gets the bytes without the terminator

    def test_datagrams_without_priority_are_ignored(self):
        cases = [b"plain text without priority", b"x>>>", b"<1>", b"abc>>>offset three",
                 b"wake up\0"]
        probe(self.net.client, SERVER, 514, cases, timeout=0.05)
        probe(self.net.client, SERVER, 514, [b"abcd>>>relayed marker", b"<13>after the ignored"],
              timeout=0.05)
        self.assertTrue(wait_for(lambda: b"<13>after the ignored" in read_file(self.file)))
        text = read_file(self.file)
        self.assertIn(b": abcd>>>relayed marker\r\n", text)
        for c in cases:
            with self.subTest(c):
                self.assertNotIn(c.rstrip(b"\0"), text)

    def test_bad_input_is_dropped_and_the_service_keeps_serving(self):
        probe(self.net.client, SERVER, 514, [b"<13>" + b"L" * 1496, b"<13>" + bytes(range(128, 256))],
              timeout=0.05)
        self.logger("still serving after bad input")
        self.assertTrue(wait_for(lambda: b"still serving after bad input" in read_file(self.file)))
        text = read_file(self.file)
        self.assertNotIn(b"L" * 1000, text)  # larger than the 1024-byte datagram limit
        self.assertIn(b": <13>" + b"." * 128 + b"\r\n", text)
        assert_alive(self, self.q)


class SyslogWithoutReaderTest(unittest.TestCase):
    def test_fifo_without_reader_never_blocks_the_service(self):
        require_root()
        tmp = tempfile.mkdtemp(prefix="quilo-aux-syslog-")
        try:
            path = os.path.join(tmp, "syslog.txt")
            os.mkfifo(os.path.join(tmp, "QuiloSyslog"), 0o600)  # nobody reads it
            with Topology() as net:
                q = start_serving(net, settings={"SYSLOG": {
                    "SYSLOG_SaveLogToFile": path, "SYSLOG_ForwardLogToPipe": 1}},
                    env={"TEMP": tmp})
                try:
                    q.wait_log(r"SYSLOG Err: Error creating named pipe QuiloSyslog")
                    net.client.exec(["logger", "-n", SERVER, "-P", "514", "-d", "no reader here"],
                                    timeout=30)
                    self.assertTrue(wait_for(lambda: b"no reader here" in read_file(path)))
                finally:
                    q.stop()
                    q.__exit__(None, None, None)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_unopenable_file_is_logged_and_the_pipe_still_gets_messages(self):
        require_root()
        tmp = tempfile.mkdtemp(prefix="quilo-aux-syslog-")
        try:
            path = os.path.join(tmp, "missing-dir", "syslog.txt")
            fifo = os.path.join(tmp, "QuiloSyslog")
            os.mkfifo(fifo, 0o600)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                with Topology() as net:
                    q = start_serving(net, settings={"SYSLOG": {
                        "SYSLOG_SaveLogToFile": path, "SYSLOG_ForwardLogToPipe": 1}},
                        env={"TEMP": tmp})
                    try:
                        q.wait_log(r"SYSLOG Err: Error opening/creating %s" % re.escape(path))
                        net.client.exec(["logger", "-n", SERVER, "-P", "514", "-d", "to the pipe"],
                                        timeout=30)

                        def piped():
                            try:
                                return b"to the pipe" in os.read(reader, 65536)
                            except BlockingIOError:
                                return False
                        self.assertTrue(wait_for(piped))
                    finally:
                        q.stop()
                        q.__exit__(None, None, None)
            finally:
                os.close(reader)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
