"""The SMB share test against a real Samba: smbd runs inside a network namespace made here, on
127.0.0.1:445 with NT1 allowed and its own lock, state, cache and pid directories, once per
share setup the test needs; the share test runs through binl_smb_share_driver in the same
namespace and reads the same smb.conf. Each setup must give its message, no server only the
connect message."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quilo_harness import NetNS, run

DRIVER = os.environ.get("QUILO_SMB_DRIVER", "")
SMBD = shutil.which("smbd") or "/usr/sbin/smbd"
ADDR = "127.0.0.1:445"

# The right setup of a read-only null-session share on Samba: execute rights on files follow
# their x bits unless Samba grants them always.
RIS_GOOD = {"path": "{root}", "guest ok": "yes", "read only": "yes", "acl allow execute always": "yes"}


def missing():
    gone = []
    if os.geteuid() != 0:
        gone.append("root (network namespaces)")
    if not os.access(SMBD, os.X_OK):
        gone.append("smbd (Debian samba)")
    if not shutil.which("testparm"):
        gone.append("testparm (Debian samba-common-bin)")
    if not DRIVER or not os.access(DRIVER, os.X_OK):
        gone.append("binl_smb_share_driver (QUILO_SMB_DRIVER)")
    return gone


class Samba:
    """smbd of this test inside ns, with the given shares ({name: {parameter: value}}); stopped by
    its process id."""

    def __init__(self, ns, tmp, shares, usershares=None):
        self.ns, self.tmp, self.proc, self.log = ns, tmp, None, None
        self.conf = write_conf(tmp, shares)
        self.usershares = usershares or {}

    def __enter__(self):
        for name, path in self.usershares.items():
            run(["net", "-s", self.conf, "usershare", "add", name, path, "", "S-1-1-0:R", "guest_ok=y"], timeout=20)
        self.log = open(os.path.join(self.tmp, "smbd.out"), "wb")
        # Its own session: smbd ends by signalling its whole process group.
        self.proc = self.ns.popen([SMBD, "--foreground", "--no-process-group", "-s", self.conf, "-d", "1"],
                                  stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("smbd ended: " + open(self.log.name, errors="replace").read())
            r = self.ns.exec(["ss", "-Hltn", "sport = :445"], timeout=10, check=False)
            if r.stdout.strip():
                return self
            time.sleep(0.1)
        self.__exit__()
        raise RuntimeError("smbd does not listen on 445")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.log:
            self.log.close()
        # Connection processes smbd forked and left behind (only this namespace's).
        r = run(["ip", "netns", "pids", self.ns.name], check=False)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        for name in self.usershares:
            run(["net", "-s", self.conf, "usershare", "delete", name], timeout=20, check=False)
        return False


def write_conf(tmp, shares):
    state = os.path.join(tmp, "samba")
    dirs = {}
    for d in ("lock", "state", "cache", "pid", "private", "log"):
        dirs[d] = os.path.join(state, d)
        os.makedirs(dirs[d], exist_ok=True)
    users = os.path.join(state, "usershares")
    os.makedirs(users, exist_ok=True)
    os.chmod(users, 0o1770)
    lines = ["[global]",
             "workgroup = QUILOTEST", "netbios name = QUILOSMB",
             "server min protocol = NT1", "map to guest = bad user", "smb ports = 445",
             "interfaces = lo", "bind interfaces only = yes", "disable netbios = yes",
             "lock directory = " + dirs["lock"], "state directory = " + dirs["state"],
             "cache directory = " + dirs["cache"], "pid directory = " + dirs["pid"],
             "private dir = " + dirs["private"], "log file = " + os.path.join(dirs["log"], "log.%m"),
             "passdb backend = tdbsam:" + os.path.join(dirs["private"], "passdb.tdb"),
             "usershare path = " + users, "usershare max shares = 10", "usershare allow guests = yes",
             "load printers = no", "printing = bsd", "printcap name = /dev/null", "disable spoolss = yes"]
    for name, params in shares.items():
        lines.append("[%s]" % name)
        lines += ["%s = %s" % kv for kv in params.items()]
    path = os.path.join(tmp, "smb.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


@unittest.skipIf(missing(), "missing: %s" % ", ".join(missing()))
class ShareTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = NetNS("qsmb").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.ns.__exit__(None, None, None)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quilo-smb-")
        os.chmod(self.tmp, 0o755)  # the guest account walks to the shares
        self.root = os.path.join(self.tmp, "tftproot")
        for d in ("", "WIA_WDS", "NWA_PXE"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.stamp = os.path.join(self.root, "astamp.dat")
        with open(self.stamp, "wb") as f:
            f.write(b"\x01\x02\x03\x04")
        os.chmod(self.stamp, 0o644)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def share(self, index, conf, root=None, user=None):
        """Runs the share test; (exit code, logged lines without their level)."""
        cmd = [DRIVER, str(index), root or self.root, conf]
        if user:
            cmd = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + cmd
        start = time.monotonic()
        r = self.ns.exec(cmd, timeout=60, check=False)
        self.assertLess(time.monotonic() - start, 30, "the share test is bounded in time")
        self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        lines = [l.split("|", 1)[1] for l in r.stdout.splitlines() if "|" in l]
        return r.returncode, lines

    def shares(self, **ris):
        p = dict(RIS_GOOD)
        p.update(ris)
        return {"WIA_RIS_SHARE": {k: v.format(root=self.root, parent=self.tmp) for k, v in p.items()}}

    def test_no_server_gives_the_connect_message_only(self):
        conf = write_conf(self.tmp, self.shares())
        rc, lines = self.share(0, conf)
        self.assertEqual(rc, 1)
        self.assertEqual(lines, ["BINL Err: WIA_RIS_SHARE not found; Couldn't connect %s Error=0x0000006F" % ADDR])

    def test_right_setup_of_all_three_shares(self):
        shares = self.shares()
        shares["WIA_WDS_SHARE"] = {"path": os.path.join(self.root, "WIA_WDS"), "read only": "yes"}
        with Samba(self.ns, self.tmp, shares, usershares={"NWA_PXE_SHARE": os.path.join(self.root, "NWA_PXE")}) as s:
            for name, index, root, line in (
                    ("RIS", 0, self.root, "BINL Inf: WIA_RIS_SHARE\t\tOK; " + ADDR),
                    ("RIS, root with a trailing slash", 0, self.root + "/", "BINL Inf: WIA_RIS_SHARE\t\tOK; " + ADDR),
                    ("WDS", 1, self.root, "BINL Inf: WIA_WDS_SHARE\tOK; " + ADDR),
                    ("NWA_PXE as a user share", 2, self.root, "BINL Inf: NWA_PXE_SHARE\tOK; " + ADDR)):
                with self.subTest(name):
                    self.assertEqual(self.share(index, s.conf, root=root), (0, [line]))

    def test_faulty_setups(self):
        cases = (
            ("share missing", {"WIA_OTHER_SHARE": RIS_GOOD},
             ["BINL Err: WIA_RIS_SHARE wrong setup; %s SMB_COM_SESSION_SETUP_ANDX NTSTATUS=STATUS_BAD_NETWORK_NAME"
              % ADDR]),
            ("no guest access", self.shares(**{"guest ok": "no"}),
             ["BINL Err: WIA_RIS_SHARE wrong setup; %s SMB_COM_SESSION_SETUP_ANDX NTSTATUS=STATUS_ACCESS_DENIED"
              % ADDR]),
            ("pointing to a parent of the root", self.shares(path="{parent}"),
             ["BINL Err: WIA_RIS_SHARE wrong setup; %s SMB share doesn't point to %s" % (ADDR, self.root)]),
            ("guest read-write", self.shares(**{"read only": "no"}),
             ['BINL ERR: WIA_RIS_SHARE wrong setup; %s does have "write" rigths' % ADDR]),
            ("read-only without execute rights", {"WIA_RIS_SHARE": {
                "path": self.root, "guest ok": "yes", "read only": "yes"}},
             ['BINL ERR: WIA_RIS_SHARE wrong setup; %s does not have "execute" rigths' % ADDR]),
        )
        os.chmod(self.stamp, 0o666)  # so that only the share's setup stands between guest and writing
        for name, shares, want in cases:
            with self.subTest(name):
                for k in shares:
                    shares[k] = {p: v.format(root=self.root, parent=self.tmp) for p, v in shares[k].items()}
                with Samba(self.ns, self.tmp, shares) as s:
                    self.assertEqual(self.share(0, s.conf), (1, want))

    def test_definitions_of_the_other_shares(self):
        shares = {"WIA_WDS_SHARE": {"path": self.root}}
        conf = write_conf(self.tmp, shares)
        for name, index, user, want in (
                ("WDS pointing to the root", 1, None,
                 "BINL Err: WIA_WDS_SHARE wrong setup; %s SMB share doesn't point to %s/WIA_WDS" % (ADDR, self.root)),
                ("NWA_PXE not defined", 2, None, "BINL Err: NWA_PXE_SHARE wrong setup; %s SMB share not found" % ADDR),
                ("configuration not readable", 1, "nobody",
                 "BINL Err: WIA_WDS_SHARE wrong setup; %s SMB share doesn't have access rights" % ADDR)):
            with self.subTest(name):
                if user:
                    os.chmod(conf, 0o600)
                self.assertEqual(self.share(index, conf, user=user), (1, [want]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
