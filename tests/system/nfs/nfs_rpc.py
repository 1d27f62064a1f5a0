"""A small ONC RPC client over TCP for the NFS system tests: calls built and replies read with
Python's struct, as an independent client would."""
import os
import socket
import struct
import time

import quilo_harness as qh

PORTMAP, NFS, MOUNT = 100000, 100003, 100005


class Packer:
    def __init__(self):
        self.b = b""

    def u32(self, v):
        self.b += struct.pack(">I", v)
        return self

    def u64(self, v):
        self.b += struct.pack(">Q", v)
        return self

    def opaque(self, data):
        self.u32(len(data))
        self.b += data + b"\0" * ((4 - len(data) % 4) % 4)
        return self


class Unpacker:
    def __init__(self, b):
        self.b, self.p = b, 0

    def u32(self):
        v = struct.unpack_from(">I", self.b, self.p)[0]
        self.p += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.b, self.p)[0]
        self.p += 8
        return v

    def opaque(self):
        n = self.u32()
        d = self.b[self.p:self.p + n]
        self.p += n + (4 - n % 4) % 4
        return d


class RpcClient:
    """One TCP connection; call() sends one record and reads one record back."""

    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.s = socket.create_connection((host, port), timeout=timeout)
        self.xid = int.from_bytes(os.urandom(4), "big")

    def close(self):
        self.s.close()

    def send_raw(self, data):
        self.s.sendall(data)

    def read_record(self):
        out = b""
        while True:
            mark = self._recv(4)
            (m,) = struct.unpack(">I", mark)
            out += self._recv(m & 0x7FFFFFFF)
            if m & 0x80000000:
                return out

    def _recv(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise ConnectionError("closed")
            b += chunk
        return b

    def call(self, prog, vers, proc, args=b""):
        """Returns (accept_stat, Unpacker over the results)."""
        self.xid = (self.xid + 1) & 0xFFFFFFFF
        body = Packer().u32(self.xid).u32(0).u32(2).u32(prog).u32(vers).u32(proc)
        body.u32(1).opaque(Packer().u32(0).opaque(b"qt").u32(0).u32(0).u32(0).b)  # AUTH_UNIX
        body.u32(0).u32(0)
        body = body.b + args
        self.s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
        u = Unpacker(self.read_record())
        assert u.u32() == self.xid
        assert u.u32() == 1
        assert u.u32() == 0, "denied"
        u.u32()
        u.opaque()
        return u.u32(), u


def wait_rpc(port, timeout=20, netns=None):
    """Waits until a NULL call to the portmapper on port answers."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            c = RpcClient(port, timeout=2)
            try:
                if c.call(PORTMAP, 2, 0)[0] == 0:
                    return
            finally:
                c.close()
        except (OSError, ConnectionError, AssertionError) as e:
            last = e
        time.sleep(0.1)
    raise AssertionError("no portmapper on port %d: %s" % (port, last))


def nfs_settings(root, export="/export", writable=False, transport=3, versions=3,
                 mount_port=20048, nfs_port=20049):
    return {
        "QUILO": {"QUILO_Services": 1024},
        "NFS": {
            "NFS_RootDir": root,
            "NFS_ExportName": export,
            "NFS_SecurityLevel": 0 if writable else 1,
            "NFS_Transport": transport,
            "NFS_Version": versions,
            "NFS_MountdPort": mount_port,
            "NFS_NFSdPort": nfs_port,
        },
    }




import contextlib
import ctypes

CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def private_network(prefix="qnfs"):
    """Moves this (single-threaded) test process into a network namespace of its own for the
    block: quilo, the clients and the test's sockets all meet on that namespace's loopback, so
    port 111 is free there and nothing reaches the machine's own portmapper."""
    with qh.NetNS(prefix) as ns:
        libc = ctypes.CDLL(None, use_errno=True)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + ns.name, os.O_RDONLY)
        try:
            if libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield ns
            finally:
                # Back home before the namespace is removed (its removal stops what runs in it).
                libc.setns(home, CLONE_NEWNET)
        finally:
            os.close(target)
            os.close(home)
