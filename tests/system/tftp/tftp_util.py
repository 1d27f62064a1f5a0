"""A scripted TFTP peer for system tests: builds requests, reads DATA/OACK/ERROR, and lets a
test misbehave on purpose (drop ACKs, acknowledge part of a window, vanish)."""
import os
import shutil
import socket
import struct
import time

from quilo_harness import Quilo, free_port

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


def request(opcode, name, mode="octet", options=()):
    b = struct.pack("!H", opcode) + name.encode("latin-1") + b"\0" + mode.encode() + b"\0"
    for k, v in options:
        b += k.encode() + b"\0" + str(v).encode() + b"\0"
    return b


def ack(block):
    return struct.pack("!HH", ACK, block & 0xFFFF)


def data(block, payload):
    return struct.pack("!HH", DATA, block & 0xFFFF) + payload


def parse(pkt):
    """(opcode, value, payload): DATA -> block, bytes; ERROR -> code, message; OACK -> dict."""
    op = struct.unpack("!H", pkt[:2])[0]
    if op in (DATA, ACK):
        return op, struct.unpack("!H", pkt[2:4])[0], pkt[4:]
    if op == ERROR:
        return op, struct.unpack("!H", pkt[2:4])[0], pkt[4:].split(b"\0")[0].decode("latin-1")
    if op == OACK:
        parts = pkt[2:].split(b"\0")
        return op, dict(zip([p.decode() for p in parts[0::2]], [p.decode() for p in parts[1::2]])), None
    return op, None, pkt[2:]


class Peer:
    """One UDP socket on 127.0.0.1 talking to a server port."""

    def __init__(self, port, timeout=5.0):
        self.server = ("127.0.0.1", port)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(timeout)
        self.tid = None

    def send_raw(self, b):
        self.s.sendto(b, self.server)

    def send(self, b):
        self.s.sendto(b, self.tid or self.server)

    def recv(self, timeout=None):
        """Next packet as parse() gives it, or None after the timeout."""
        if timeout is not None:
            self.s.settimeout(timeout)
        try:
            pkt, addr = self.s.recvfrom(70000)
        except socket.timeout:
            return None
        if self.tid is None:
            self.tid = addr
        return parse(pkt)

    def close(self):
        self.s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def download(self, name, options=(), limit=120.0):
        """Plain lock-step download with whatever was negotiated; returns bytes."""
        self.send_raw(request(RRQ, name, options=options))
        out = bytearray()
        blksize, window, expect = 512, 1, 1
        deadline = time.time() + limit
        p = self.recv()
        if p and p[0] == OACK:
            blksize = int(p[1].get("blksize", 512))
            window = int(p[1].get("windowsize", 1))
            self.send(ack(0))
            p = self.recv()
        n_in_window = 0
        while time.time() < deadline:
            if p is None:
                raise AssertionError("no packet")
            if p[0] == ERROR:
                raise AssertionError("ERROR %d %s" % (p[1], p[2]))
            if p[0] == DATA and p[1] == expect & 0xFFFF:
                out += p[2]
                expect += 1
                n_in_window += 1
                last = len(p[2]) < blksize
                if n_in_window == window or last:
                    self.send(ack(p[1]))
                    n_in_window = 0
                if last:
                    return bytes(out)
            p = self.recv()
        raise AssertionError("download too slow")


def make_file(path, size, seed=1):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        # Cheap reproducible bytes: a pattern that does not repeat at the block size.
        chunk = bytes((i * 7 + seed + i // 251) & 0xFF for i in range(65521))
        left = size
        while left > 0:
            f.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


class TftpQuilo(Quilo):
    """Ready when the TFTP port answers: these tests need the console link only for the
    commands they send themselves."""

    def wait_ready(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("quilo exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            with Peer(self.port, timeout=0.3) as p:
                p.send_raw(request(RRQ, "readiness-probe-that-does-not-exist"))
                got = p.recv()
                if got and got[0] == ERROR:
                    return got
        raise RuntimeError("TFTP never answered:\n%s" % self.stderr())


def tftp_quilo(level=1, extra=None, **kw):
    """A Quilo instance running only TFTP on a free high port."""
    port = free_port()
    tftp = {"TFTP_Port": port, "TFTP_SecurityLevel": level}
    tftp.update(extra or {})
    q = TftpQuilo(settings={"QUILO": {"QUILO_Services": 1}, "TFTP": tftp}, **kw)
    q.port = port
    return q


def have(tool):
    return shutil.which(tool) is not None
