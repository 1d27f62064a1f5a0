"""The Debian package on a fresh Debian 12: scripts/package.sh builds it, apt-get installs it into
a copy of a cached debootstrap root, and the installed program serves TFTP as the quilo user.

The root is made once with debootstrap into QUILO_CHROOT_CACHE (default
/var/cache/quilo-test/bookworm) and never changed: every run works on an overlay (or a copy)
of it. Without the cache, debootstrap or a reachable archive, the test skips and says why."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import SOURCE, NetNS, run  # noqa: E402

CACHE = os.environ.get("QUILO_CHROOT_CACHE", "/var/cache/quilo-test/bookworm")
MIRROR = "http://deb.debian.org/debian"
# systemd for systemd-analyze, man-db for the pages that the unit names; the libraries the
# programs link, so that the package installs without the network.
INCLUDE = ("systemd,man-db,procps,libssl3,libpcre2-8-0,libhttp-parser2.9,libarchive13,"
           "libqt6widgets6")
ARCHIVES = os.path.join(os.path.dirname(CACHE), "apt-archives")


def archive_reachable():
    try:
        with socket.create_connection(("deb.debian.org", 80), timeout=5):
            return True
    except OSError:
        return False


def ensure_cache():
    """The cached root, made now when it is missing. Returns None or why it cannot be had."""
    if os.path.isfile(os.path.join(CACHE, "etc", "debian_version")):
        return None
    if not shutil.which("debootstrap"):
        return "no root in %s and no debootstrap to make one" % CACHE
    if not archive_reachable():
        return "no root in %s and the Debian archive is not reachable" % CACHE
    partial = CACHE + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(os.path.dirname(CACHE), exist_ok=True)
    r = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + INCLUDE, "bookworm",
                        partial, MIRROR], capture_output=True, text=True, timeout=1500)
    if r.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        return "debootstrap failed: %s" % r.stderr[-2000:]
    os.rename(partial, CACHE)
    return None


class FreshRoot:
    """An overlay over the cached root (a copy where overlays cannot be mounted), with /proc."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quilo-chroot-")
        self.path = os.path.join(self.tmp, "root")
        self.mounts = []

    def __enter__(self):
        upper, work = os.path.join(self.tmp, "upper"), os.path.join(self.tmp, "work")
        for d in (self.path, upper, work):
            os.makedirs(d)
        r = run(["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=%s,upperdir=%s,workdir=%s" % (CACHE, upper, work), self.path],
                check=False)
        if r.returncode == 0:
            self.mounts.append(self.path)
        else:
            os.rmdir(self.path)
            run(["cp", "-a", CACHE, self.path], timeout=600)
        run(["mount", "-t", "proc", "proc", os.path.join(self.path, "proc")])
        self.mounts.append(os.path.join(self.path, "proc"))
        # Packages that apt fetches (the libraries of a build with more features than the
        # cached root has) are kept for the next run.
        os.makedirs(ARCHIVES, exist_ok=True)
        run(["mount", "--bind", ARCHIVES, os.path.join(self.path, "var/cache/apt/archives")])
        self.mounts.append(os.path.join(self.path, "var/cache/apt/archives"))
        return self

    def __exit__(self, *exc):
        for m in reversed(self.mounts):
            run(["umount", "-l", m], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def run(self, cmd, timeout=300, check=True):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"}
        return run(["chroot", self.path] + cmd, timeout=timeout, check=check, env=env)


def build_package():
    """scripts/package.sh, unless QUILO_DEB names a package built already."""
    if os.environ.get("QUILO_DEB"):
        return os.environ["QUILO_DEB"]
    r = run(["bash", os.path.join(SOURCE, "scripts", "package.sh")], timeout=1500)
    return r.stdout.strip().splitlines()[-1]


@unittest.skipUnless(os.geteuid() == 0, "needs root (chroot, mount, network namespaces)")
class InstallPackage(unittest.TestCase):
    def test_install_serve_remove_purge(self):
        why = ensure_cache()
        if why:
            self.skipTest(why)
        deb = build_package()
        self.assertTrue(deb.endswith(".deb") and os.path.isfile(deb), deb)
        fields = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        # Dependencies computed from the programs' libraries.
        for lib in ("libc6", "libssl3", "libstdc++6"):
            self.assertIn(lib, fields)

        with FreshRoot() as root:
            shutil.copy(deb, root.file("/tmp/quilo.deb"))
            install = ["apt-get", "install", "-y", "--no-install-recommends", "/tmp/quilo.deb"]
            r = root.run(install, check=False)
            if r.returncode != 0 and archive_reachable():
                # A dependency that the cached root lacks: fetch it with fresh package lists.
                root.run(["apt-get", "update"])
                r = root.run(install, check=False)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Setting up quilo", r.stdout)
            self.check_installed(root)
            self.check_unit(root)
            self.check_serves_tftp(root)

            root.run(["apt-get", "remove", "-y", "quilo"])
            self.assertFalse(os.path.exists(root.file("/usr/bin/quilo")))
            # Removed, not purged: the settings stay.
            self.assertTrue(os.path.isfile(root.file("/etc/quilo/quilo.ini")))
            root.run(["apt-get", "purge", "-y", "quilo"])
            self.assertFalse(os.path.exists(root.file("/etc/quilo")))
            # The served files are the administrator's.
            self.assertTrue(os.path.isfile(root.file("/srv/tftp/hello.txt")))

    def check_installed(self, root):
        for path in ("/usr/bin/quilo", "/usr/bin/quiloctl", "/usr/bin/quilo-tftp"):
            self.assertTrue(os.access(root.file(path), os.X_OK), path)
        for path in ("/usr/share/man/man8/quilo.8.gz", "/usr/share/man/man8/quiloctl.8.gz",
                     "/usr/share/man/man1/quilo-tftp.1.gz", "/usr/share/man/man5/quilo.ini.5.gz",
                     "/usr/share/bash-completion/completions/quiloctl",
                     "/usr/share/doc/quilo/examples/quilo.ini", "/lib/systemd/system/quilo.service"):
            self.assertTrue(os.path.isfile(root.file(path)), path)
        # man finds the pages where they were put.
        self.assertEqual(root.run(["man", "-w", "5", "quilo.ini"]).stdout.strip(),
                         "/usr/share/man/man5/quilo.ini.5.gz")
        user = root.run(["getent", "passwd", "quilo"]).stdout.strip().split(":")
        self.assertEqual(user[5:], ["/var/lib/quilo", "/usr/sbin/nologin"])
        self.assertLess(int(user[2]), 1000)  # a system user
        uid = int(user[2])
        for path, mode in (("/etc/quilo", 0o750), ("/etc/quilo/quilo.ini", 0o600),
                           ("/var/lib/quilo", 0o750), ("/srv/tftp", 0o755)):
            st = os.stat(root.file(path))
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (uid, mode), path)
        conffiles = root.run(["dpkg-query", "-W", "-f", "${Conffiles}", "quilo"]).stdout
        self.assertIn("/etc/quilo/quilo.ini", conffiles)
        with open(root.file("/etc/quilo/quilo.ini")) as f:
            settings = f.read()
        self.assertIn("\nQUILO_Services=1\n", settings)  # TFTP only: DHCP stays off
        password = [l.split("=", 1)[1] for l in settings.splitlines()
                    if l.startswith("QUILO_ConsolePassword=")]
        self.assertEqual(len(password), 1)
        self.assertNotIn(password[0], ("change-me", "dorma8107"))
        self.assertEqual(len(password[0]), 11)
        self.assertTrue(os.path.islink(
            root.file("/etc/systemd/system/multi-user.target.wants/quilo.service")))

    def check_unit(self, root):
        r = root.run(["systemd-analyze", "verify", "/lib/systemd/system/quilo.service"],
                     check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("quilo.service:", r.stdout + r.stderr)
        with open(root.file("/lib/systemd/system/quilo.service")) as f:
            unit = f.read()
        for line in ("Type=notify", "User=quilo",
                     "ExecStart=/usr/bin/quilo --headless -i /etc/quilo/quilo.ini",
                     "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure",
                     "NoNewPrivileges=yes", "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_RAW"):
            self.assertIn("\n" + line + "\n", unit)

    def check_serves_tftp(self, root):
        """The installed program, the installed settings, the quilo user with the unit's two
        capabilities, in a network namespace of its own: ready, serves, stops on SIGTERM."""
        with open(root.file("/srv/tftp/hello.txt"), "w") as f:
            f.write("hello from the package\n")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(root.file("/run/quilo-notify"))
        os.chmod(root.file("/run/quilo-notify"), 0o666)  # the quilo user sends to it
        notify.settimeout(20)
        self.addCleanup(notify.close)
        with NetNS("qpkg") as ns:
            caps = "+net_bind_service,+net_raw"
            cmd = ["ip", "netns", "exec", ns.name, "chroot", root.path, "setpriv",
                   "--reuid=quilo", "--regid=quilo", "--init-groups", "--inh-caps=" + caps,
                   "--ambient-caps=" + caps, "/usr/bin/quilo", "--headless", "-i",
                   "/etc/quilo/quilo.ini"]
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET": "/run/quilo-notify"}
            log = open(os.path.join(root.tmp, "quilo.txt"), "wb")
            self.addCleanup(log.close)
            proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)

            def output():
                with open(os.path.join(root.tmp, "quilo.txt"), "rb") as f:
                    return f.read().decode("latin-1")
            try:
                try:
                    ready = notify.recv(256)
                except socket.timeout:
                    ready = b"(nothing)"
                self.assertEqual(ready, b"READY=1", output())
                got = os.path.join(root.tmp, "got.txt")
                r = ns.exec(["tftp", "127.0.0.1", "69", "-m", "binary", "-c", "get", "hello.txt",
                             got], timeout=30, check=False)
                with open(got) as f:
                    self.assertEqual(f.read(), "hello from the package\n", r.stdout + r.stderr)
                # Read only: a write is refused.
                src = os.path.join(root.tmp, "put.txt")
                with open(src, "w") as f:
                    f.write("x")
                ns.exec(["tftp", "127.0.0.1", "69", "-c", "put", src, "put.txt"], timeout=30,
                        check=False)
                self.assertFalse(os.path.exists(root.file("/srv/tftp/put.txt")))
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(15), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(5)
        log = output()
        self.assertIn("TFTP Inf: Read file <hello.txt>", log)
        self.assertIn("TFTP Err: EACCESS on file <put.txt>", log)
        self.assertNotIn("DHCP", log)  # the installed settings start no DHCP service


if __name__ == "__main__":
    unittest.main(verbosity=2)
