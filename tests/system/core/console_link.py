"""A console link client written from the wire format, to drive the service with bad input."""
import hashlib
import hmac
import os
import socket
import struct

VERSION = 12


def proof(side, password, checker_challenge, own_challenge):
    """The proof side gives over the checker's challenge and its own."""
    label = b"quilo-service" if side == "service" else b"quilo-console"
    return hmac.new(password.encode(), label + checker_challenge + own_challenge,
                    hashlib.sha256).digest()[:12]


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_block(s):
    (length,) = struct.unpack(">H", recv_exact(s, 2))
    return recv_exact(s, length)


def send_block(s, data):
    s.sendall(struct.pack(">H", len(data)) + data)


def send_frame(s, code, payload=b"\0"):
    s.sendall(struct.pack(">H", len(payload) + 4) + struct.pack("<I", code) + payload)


def recv_frame(s):
    body = recv_block(s)
    return struct.unpack("<I", body[:4])[0], body[4:]


def handshake(s, password, version=VERSION):
    """Runs the console side of the handshake: both challenges, then our proof first, then
    the service's. Returns True when the service accepted us (it then answers requests), False
    when it closed the link instead of proving itself."""
    own = os.urandom(12)
    send_block(s, struct.pack("<I", version) + own + b"\0" * 4)
    peer = recv_block(s)
    send_block(s, struct.pack("<I", version) + proof("console", password, peer[4:16], own) +
               b"\0" * 4)
    try:
        reply = recv_block(s)
    except (ConnectionError, OSError):
        return False
    return hmac.compare_digest(reply[4:16], proof("service", password, own, peer[4:16]))


def connect(port, timeout=15):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


