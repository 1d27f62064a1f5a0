"""The NFS service against real clients, each instance of quilo --headless in a network
namespace of the test's own: rpcinfo lists the programs, showmount the export, libnfs-utils
lists a 2,000-file directory, reads a 40 MiB file byte for byte and writes when the export is
writable (and is refused when it is read-only); a Python XDR client checks that LOOKUP cannot
leave the export, and garbage records leave the server answering the next client."""
import filecmp
import os
import re
import shutil
import socket
import struct
import tempfile
import time
import unittest

import quilo_harness as qh
from nfs_rpc import MOUNT, NFS, PORTMAP, Packer, RpcClient, nfs_settings, private_network, wait_rpc

MOUNT_PORT, NFS_PORT = 20048, 20049
FILES = 2000


def fill(base):
    root = os.path.join(base, "export")
    os.makedirs(os.path.join(root, "many"))
    for i in range(FILES):
        with open(os.path.join(root, "many", "file%04d.txt" % i), "w") as f:
            f.write(str(i))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(40 << 20))
    with open(os.path.join(base, "secret.txt"), "w") as f:
        f.write("beside the export\n")
    return root


def nfs_ls(url, timeout=120):
    return qh.run(["nfs-ls", url], timeout=timeout, check=False)


class NfsServing(unittest.TestCase):
    writable = True

    @classmethod
    def setUpClass(cls):
        cls.net = private_network()
        cls.net.__enter__()
        try:
            cls.base = tempfile.mkdtemp(prefix="quilo-nfs-")
            cls.root = fill(cls.base)
            cls.q = qh.Quilo(settings=nfs_settings(cls.root, writable=cls.writable,
                                                   mount_port=MOUNT_PORT, nfs_port=NFS_PORT))
            cls.q.start()
            wait_rpc(111)
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def cleanup(cls):
        if getattr(cls, "q", None):
            cls.q.__exit__(None, None, None)
        cls.net.__exit__(None, None, None)
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    def url(self, path="", version=3):
        return "nfs://127.0.0.1/export%s?version=%d" % (path, version)

    def assert_serving(self):
        c = RpcClient(NFS_PORT)
        try:
            self.assertEqual(c.call(NFS, 3, 0)[0], 0)
        finally:
            c.close()
        r = nfs_ls(self.url())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("big.bin", r.stdout)


class NfsWritable(NfsServing):
    writable = True

    def test_rpcinfo_lists_the_three_programs(self):
        out = qh.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
        rows = set()
        for line in out.splitlines()[1:]:
            f = line.split()
            rows.add((int(f[0]), int(f[1]), f[2], int(f[3])))
        want = {(100000, 2, p, 111) for p in ("tcp", "udp")}
        want |= {(100005, v, p, MOUNT_PORT) for v in (1, 2, 3) for p in ("tcp", "udp")}
        want |= {(100003, v, p, NFS_PORT) for v in (2, 3) for p in ("tcp", "udp")}
        self.assertEqual(rows, want)
        # Each program answers over UDP as well.
        for prog, vers in ((100000, 2), (100005, 3), (100003, 2), (100003, 3)):
            out = qh.run(["rpcinfo", "-u", "127.0.0.1", str(prog), str(vers)]).stdout
            self.assertIn("ready and waiting", out)

    def test_showmount_lists_the_export(self):
        out = qh.run(["showmount", "-e", "127.0.0.1"]).stdout
        self.assertEqual(out.splitlines()[1:], ["/export (everyone)"])

    def test_large_directory_listed_completely(self):
        for version in (3, 2):
            with self.subTest(version=version):
                r = nfs_ls(self.url("/many", version))
                self.assertEqual(r.returncode, 0, r.stderr)
                names = sorted(line.split()[-1] for line in r.stdout.splitlines() if line.strip())
                self.assertEqual(names, ["file%04d.txt" % i for i in range(FILES)])

    def test_large_file_read_byte_for_byte(self):
        local = os.path.join(self.q.tmp, "big.copy")
        r = qh.run(["nfs-cp", self.url("/big.bin"), local], timeout=180, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(local, os.path.join(self.root, "big.bin"), shallow=False))
        r = qh.run(["nfs-cat", self.url("/many/file1234.txt")], check=False)
        self.assertEqual(r.stdout, "1234")

    def test_write_round_trip(self):
        src = os.path.join(self.q.tmp, "upload.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(300000 + 123))
        r = qh.run(["nfs-cp", src, self.url("/upload.bin")], timeout=120, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(src, os.path.join(self.root, "upload.bin"), shallow=False))
        back = os.path.join(self.q.tmp, "upload.back")
        qh.run(["nfs-cp", self.url("/upload.bin"), back], timeout=120)
        self.assertTrue(filecmp.cmp(src, back, shallow=False))

    def test_lookup_cannot_leave_the_export(self):
        c = RpcClient(MOUNT_PORT)
        try:
            st, u = c.call(MOUNT, 3, 1, Packer().opaque(b"/export").b)
            self.assertEqual(st, 0)
            self.assertEqual(u.u32(), 0)
            root = u.opaque()
        finally:
            c.close()
        c = RpcClient(NFS_PORT)
        try:
            st, u = c.call(NFS, 3, 3, Packer().opaque(root).opaque(b"..").b)
            self.assertEqual((st, u.u32()), (0, 0))
            up = u.opaque()
            self.assertEqual(up, root)
            st, u = c.call(NFS, 3, 3, Packer().opaque(up).opaque(b"secret.txt").b)
            self.assertEqual((st, u.u32()), (0, 2))  # NFS3ERR_NOENT
            st, u = c.call(NFS, 3, 3, Packer().opaque(up).opaque(b"../secret.txt").b)
            self.assertEqual((st, u.u32()), (0, 22))  # a name with '/' is refused
            # A handle never issued is stale.
            st, u = c.call(NFS, 3, 1, Packer().opaque(b"\xff\xff\x00\x01" + b"\0" * 60).b)
            self.assertEqual((st, u.u32()), (0, 70))
        finally:
            c.close()

    def test_garbage_records_leave_the_server_answering(self):
        def raw(port, data, expect_reply):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                return got
            finally:
                s.close()

        call = Packer().u32(9).u32(0).u32(2).u32(NFS).u32(3).u32(0).u32(0).u32(0).u32(0).u32(0).b
        cases = {
            "record length 0x7fffffff": struct.pack(">I", 0xFFFFFFFF) + b"\0" * 64,
            "truncated call": struct.pack(">I", 0x80000000 | 100) + call[:20],
            "header cut short": struct.pack(">I", 0x80000000 | 12) + call[:12],
            "binary noise": os.urandom(4096),
        }
        for name, data in cases.items():
            with self.subTest(name):
                raw(NFS_PORT, data, False)
                self.assert_serving()
        # A wrong program gets PROG_UNAVAIL and the connection goes on.
        c = RpcClient(NFS_PORT)
        try:
            self.assertEqual(c.call(100099, 1, 0)[0], 1)
            self.assertEqual(c.call(MOUNT, 3, 0)[0], 1)  # MOUNT is not on the NFS port
            self.assertEqual(c.call(NFS, 3, 0)[0], 0)
        finally:
            c.close()
        # UDP garbage too.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(b"\x00\x01", ("127.0.0.1", NFS_PORT))
        u.close()
        self.assert_serving()

    def test_mount_takes_ten_connections_and_closes_the_eleventh(self):
        held = [RpcClient(MOUNT_PORT) for _ in range(10)]
        try:
            for c in held:
                self.assertEqual(c.call(MOUNT, 3, 0)[0], 0)
            extra = socket.create_connection(("127.0.0.1", MOUNT_PORT), timeout=5)
            try:
                extra.sendall(struct.pack(">I", 0x80000000 | 40) +
                              Packer().u32(1).u32(0).u32(2).u32(MOUNT).u32(3).u32(0).u32(0).u32(0).u32(0).u32(0).b)
                self.assertEqual(extra.recv(100), b"")  # closed without an answer
            except ConnectionResetError:
                pass
            finally:
                extra.close()
        finally:
            for c in held:
                c.close()
        # Once they are gone, connections are taken again.
        for _ in range(50):
            try:
                c = RpcClient(MOUNT_PORT, timeout=2)
                try:
                    if c.call(MOUNT, 3, 0)[0] == 0:
                        return
                finally:
                    c.close()
            except (OSError, ConnectionError):
                time.sleep(0.1)
        self.fail("MOUNT took no connection after the ten closed")


class NfsReadOnly(NfsServing):
    writable = False

    def test_writes_are_refused(self):
        src = os.path.join(self.q.tmp, "upload.bin")
        with open(src, "wb") as f:
            f.write(b"x" * 1000)
        r = qh.run(["nfs-cp", src, self.url("/upload.bin")], timeout=60, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "upload.bin")))
        # Reading still works.
        r = qh.run(["nfs-cat", self.url("/many/file0007.txt")], check=False)
        self.assertEqual(r.stdout, "7")
        self.assertTrue(re.search(r"NFS Inf: exporting .* \(read-only", self.q.log_text()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
