"""Port 111 held by another portmapper (rpcbind, as on most Linux machines): quilo registers
MOUNT and NFS with it, clients find them through it, and the mappings go at stop. Also the
kernel's NFS client mounting the export (version 3 over TCP), where this kernel has one."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import quilo_harness as qh
from nfs_rpc import nfs_settings, private_network, wait_rpc

MOUNT_PORT, NFS_PORT = 21048, 21049


def programs_listed():
    out = qh.run(["rpcinfo", "-p", "127.0.0.1"], check=False).stdout
    return {(int(f[0]), int(f[1]), f[2], int(f[3]))
            for f in (line.split() for line in out.splitlines()[1:]) if len(f) >= 4}


def wait_for(predicate, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class NfsBesideRpcbind(unittest.TestCase):
    def test_registers_with_the_portmapper_that_holds_port_111(self):
        if not shutil.which("rpcbind"):
            self.skipTest("rpcbind is not installed")
        base = tempfile.mkdtemp(prefix="quilo-nfs-")
        try:
            root = os.path.join(base, "export")
            os.makedirs(root)
            with open(os.path.join(root, "x.txt"), "w") as f:
                f.write("through rpcbind\n")
            with private_network():
                # rpcbind with a /run of its own, so it never meets the machine's rpcbind files.
                rpcbind = subprocess.Popen(
                    ["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /run && exec rpcbind -f"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_rpc(111)
                    q = qh.Quilo(settings=nfs_settings(root, mount_port=MOUNT_PORT, nfs_port=NFS_PORT))
                    with q:
                        q.wait_log(r"NFS Inf: port 111 is held by the system's portmapper: 10 mappings")
                        want = {(100003, v, p, NFS_PORT) for v in (2, 3) for p in ("tcp", "udp")}
                        want |= {(100005, v, p, MOUNT_PORT) for v in (1, 2, 3) for p in ("tcp", "udp")}
                        self.assertTrue(want <= programs_listed())
                        r = qh.run(["nfs-cat", "nfs://127.0.0.1/export/x.txt"], check=False)
                        self.assertEqual(r.stdout, "through rpcbind\n", r.stderr)
                        self.assertEqual(q.stop(), 0)
                        # Gone from rpcbind's list with the service; rpcbind's own stay.
                        self.assertTrue(wait_for(lambda: not {m for m in programs_listed() if m[0] in (100003, 100005)}))
                        self.assertIn((100000, 2, "tcp", 111), programs_listed())
                finally:
                    rpcbind.send_signal(signal.SIGTERM)
                    try:
                        rpcbind.wait(10)
                    except subprocess.TimeoutExpired:
                        rpcbind.kill()
                        rpcbind.wait(5)
        finally:
            shutil.rmtree(base, ignore_errors=True)


def kernel_has_nfs():
    try:
        with open("/proc/filesystems") as f:
            return any(line.split()[-1] == "nfs" for line in f if line.strip())
    except OSError:
        return False


class NfsKernelClient(unittest.TestCase):
    @unittest.skipUnless(kernel_has_nfs() and shutil.which("mount.nfs"),
                         "this kernel has no NFS client (no 'nfs' in /proc/filesystems)")
    def test_kernel_client_mounts_and_copies(self):
        base = tempfile.mkdtemp(prefix="quilo-nfs-")
        try:
            root = os.path.join(base, "export")
            os.makedirs(root)
            data = os.urandom(1 << 20)
            with open(os.path.join(root, "blob.bin"), "wb") as f:
                f.write(data)
            mnt = os.path.join(base, "mnt")
            os.makedirs(mnt)
            with private_network():
                q = qh.Quilo(settings=nfs_settings(root, writable=True, mount_port=MOUNT_PORT,
                                                   nfs_port=NFS_PORT))
                with q:
                    wait_rpc(111)
                    # A mount namespace of its own: the mount ends with the command.
                    script = ("mount -t nfs -o vers=3,proto=tcp,nolock,port=%d,mountport=%d,"
                              "mountproto=tcp 127.0.0.1:/export %s && cp %s/blob.bin %s/copy.bin && "
                              "cp %s/blob.bin %s/back.bin; rc=$?; umount %s; exit $rc"
                              % (NFS_PORT, MOUNT_PORT, mnt, mnt, base, base, mnt, mnt))
                    r = qh.run(["unshare", "-m", "sh", "-c", script], timeout=120, check=False)
                    if r.returncode != 0 and "permission denied" in r.stderr.lower():
                        self.skipTest("mounts are not allowed here: " + r.stderr.strip())
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(os.path.join(base, "copy.bin"), "rb") as f:
                        self.assertEqual(f.read(), data)
                    with open(os.path.join(root, "back.bin"), "rb") as f:
                        self.assertEqual(f.read(), data)
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
