"""Shared pieces of the HTTP system tests: a started Quilo serving a prepared tree, raw
socket requests, and a console-link client that collects the service's notices."""
import glob
import hashlib
import hmac
import os
import socket
import struct
import subprocess
import threading
import time

from quilo_harness import Quilo, free_tcp_port

PASSWORD = b"dorma8107"
HTTP_RECORD = 116
ERROR_BOX = 3


def start_http(root_setup, settings=None, wait_started=True):
    """Starts quilo --headless with only HTTP on a free port; root_setup(root) fills the tree
    first. Returns (quilo, port)."""
    chosen = "HTTP_Port" in (settings or {}).get("HTTP", {})
    # A port found free can be taken by a test running beside this one before quilo binds it:
    # then another port is tried (never when the caller chose the port).
    for attempt in range(3):
        port = free_tcp_port()
        http = {"HTTP_Port": port, "HTTP_AllowFileBrowsing": 1}
        http.update((settings or {}).get("HTTP", {}))
        port = int(http["HTTP_Port"])
        conf = {"QUILO": {"QUILO_Services": 128}, "HTTP": http}
        for k, v in (settings or {}).items():
            if k != "HTTP":
                conf.setdefault(k, {}).update(v)
        q = Quilo(settings=conf)
        root_setup(q.root)
        q.start()
        if not wait_started:
            return q, port
        try:
            q.wait_log(r"HTTP Inf: Server started OK on port \[%d\]" % port, timeout=15)
            return q, port
        except AssertionError:
            taken = "Address already in use" in q.log_text()
            if chosen or not taken or attempt == 2:
                q.stop()
                raise
            q.stop()
    raise AssertionError("unreachable")


def raw_request(port, data, timeout=10.0, chunks=None, pause=0.0):
    """Sends data (or each of chunks with a pause between) and reads until the server closes.
    Returns (bytes received, closed_by_server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            for i, part in enumerate(chunks or [data]):
                if i and pause:
                    time.sleep(pause)
                s.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                return out, True
            except socket.timeout:
                return out, False
            if not b:
                return out, True
            out += b
        return out, False


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(": ")
        headers[k] = v
    return lines[0], headers, body


def curl(*args, timeout=60):
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout)] + list(args),
                       capture_output=True, timeout=timeout + 10)
    return r


class ConsoleLink:
    """The GUI's side of the console link, enough to prove the password and collect frames."""

    def __init__(self, quilo, timeout=10):
        files = glob.glob(os.path.join(quilo.tmp, "quilo", "quilo-*.port"))
        if not files:
            raise RuntimeError("no published console port")
        with open(files[0]) as f:
            port = int(f.read().strip())
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        own = struct.pack("<I", 12) + os.urandom(12) + b"\0\0\0\0"
        self._send_block(own)
        peer = self._recv_block()
        proof = hmac.new(PASSWORD, b"quilo-console" + peer[4:16] + own[4:16],
                         hashlib.sha256).digest()[:12]
        self._send_block(own[:4] + proof + own[16:])
        self._recv_block()  # the service's proof; not checked here
        self.frames = []
        self.lock = threading.Lock()
        self.sock.settimeout(0.5)
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _send_block(self, block):
        self.sock.sendall(struct.pack(">H", len(block)) + block)

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            b = self.sock.recv(n - len(out))
            if not b:
                raise ConnectionError("console link closed")
            out += b
        return out

    def _recv_block(self):
        (n,) = struct.unpack(">H", self._recv_exact(2))
        return self._recv_exact(n)

    def _read(self):
        while self.running:
            try:
                block = self._recv_block()
            except socket.timeout:
                continue
            except (OSError, ConnectionError):
                return
            if len(block) >= 4:
                (code,) = struct.unpack("<I", block[:4])
                with self.lock:
                    self.frames.append((code, block[4:]))

    def wait_for(self, code, predicate=lambda p: True, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                for c, p in self.frames:
                    if c == code and predicate(p):
                        return p
            time.sleep(0.05)
        raise AssertionError("no console message %d matched; got %s" %
                             (code, [c for c, _ in self.frames]))

    def close(self):
        self.running = False
        try:
            self.sock.close()
        except OSError:
            pass
        self.reader.join(2)


def http_record_fields(payload):
    """The three NUL-terminated fields of message 116."""
    assert len(payload) == 676, len(payload)

    def text(b):
        return b.split(b"\0", 1)[0].decode("latin-1")
    return text(payload[0:16]), text(payload[16:276]), text(payload[276:676])
