"""Helpers for system tests: start the real `quilo --headless` on a temporary root and settings
file, drive it with quiloctl, read its log, stop it by process id; make network namespaces.

Every test process uses its own settings file, so instances of parallel tests never meet: the
single-instance lock and the published console port are per settings file.
"""
import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

BIN = os.environ.get("QUILO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")
SOURCE = os.environ.get("QUILO_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")


def binary(name):
    return os.path.join(BIN, name)


def free_port(kind=socket.SOCK_DGRAM, address="127.0.0.1"):
    """A port that is free now for the given socket kind (UDP by default)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def free_tcp_port(address="127.0.0.1"):
    return free_port(socket.SOCK_STREAM, address)


def free_listen_port(address="127.0.0.1"):
    """A free TCP port below the kernel's ephemeral range, so that no outgoing connection of
    another test takes it while the listener that owns it is briefly closed."""
    import random
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randint(20000, max(20001, low - 1))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((address, port))
                return port
            except OSError:
                continue
    return free_tcp_port(address)


# Instances whose directory is still there. Whatever a test did with its instance (no context
# manager, start() and stop() only, a failure half-way), the process's exit stops their quilo
# and removes their directories.
_undisposed = {}


@atexit.register
def _dispose_all():
    for q in list(_undisposed.values()):
        try:
            q.dispose()
        except Exception:  # the directory is gone; a quilo that would not stop must not keep the others'
            pass


def write_ini(path, sections):
    """sections: {"TFTP": {"TFTP_Port": 6969}, ...}"""
    with open(path, "w") as f:
        for section, keys in sections.items():
            f.write("[%s]\n" % section)
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))


class Quilo:
    """One headless instance. Use as a context manager, or call start() and stop()."""

    def __init__(self, settings=None, root=None, log_level=None, extra_args=(), env=None,
                 netns=None, console_port=None):
        self.proc = None
        self.tmp = tempfile.mkdtemp(prefix="quilo-st-")
        _undisposed[self.tmp] = self
        self.root = root or os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        self.ini = os.path.join(self.tmp, "Quilo.ini")
        self.log = os.path.join(self.tmp, "quilo.log")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        sections = {"QUILO": {"QUILO_LogFile": self.log}}
        for section, keys in (settings or {}).items():
            sections.setdefault(section, {}).update(keys)
        write_ini(self.ini, sections)
        self.log_level = log_level
        self.extra_args = list(extra_args)
        self.env = dict(os.environ)
        self.env.update(env or {})
        # A runtime directory of this instance's own, so published ports never collide.
        self.env["XDG_RUNTIME_DIR"] = self.tmp
        # A console port of its own too: while a console is connected the service closes its
        # listener, and another instance must not take the port in the meantime.
        if console_port is None:
            console_port = free_listen_port()
        if console_port:
            self.env["QUILO_CONSOLE_PORT"] = str(console_port)
        else:
            self.env.pop("QUILO_CONSOLE_PORT", None)
        self.netns = netns

    def command(self):
        cmd = [binary("quilo"), "--headless", "-i", self.ini, "-s", self.root]
        if self.log_level is not None:
            cmd += ["-l", str(self.log_level)]
        cmd += self.extra_args
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        return cmd

    def start(self, wait=True, timeout=15):
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.command(), env=self.env, stdout=self._stderr,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if wait:
            try:
                self.wait_ready(timeout)
            except BaseException:
                self.stop()
                raise
        return self

    def wait_ready(self, timeout=15):
        """Waits until quiloctl status answers (the console link is up)."""
        deadline = time.time() + timeout
        last = None
        # Until the instance has published its console port, quiloctl would fall back to the
        # default port, which may belong to another instance.
        while time.time() < deadline and self.console_port() is None:
            if self.proc.poll() is not None:
                raise RuntimeError("quilo exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            time.sleep(0.05)
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("quilo exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            last = self.ctl("status", timeout=10, check=False)
            if last.returncode == 0:
                return last
            time.sleep(0.1)
        raise RuntimeError("quilo did not become ready: %s\n%s" % (last and last.stdout, self.stderr()))

    def console_port(self):
        """The console port this instance published, or None before it has."""
        import glob
        for path in glob.glob(os.path.join(self.tmp, "quilo", "quilo-*.port")):
            try:
                with open(path) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None
        return None

    def ctl(self, *args, timeout=20, check=True, input=None):
        """Runs quiloctl against this instance; returns the CompletedProcess (text)."""
        cmd = [binary("quiloctl"), "-i", self.ini] + list(args)
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout,
                           input=input)
        if check and r.returncode != 0:
            raise RuntimeError("quiloctl %s failed (%d): %s %s" % (args, r.returncode, r.stdout, r.stderr))
        return r

    def running_mask(self):
        out = self.ctl("status").stdout.splitlines()[0]
        return int(out.split()[1], 16)

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=10):
        """Waits until a log file line matches the regular expression; returns the match."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = rx.search(self.log_text())
            if m:
                return m
            time.sleep(0.05)
        raise AssertionError("log never matched %r; log:\n%s" % (pattern, self.log_text()[-4000:]))

    def stop(self, timeout=10):
        """SIGTERM, then wait; returns the exit code (kills after the timeout)."""
        if self.proc is None or self.proc.returncode is not None and self._stderr.closed:
            return self.proc and self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._stderr.close()
        return self.proc.returncode

    def dispose(self):
        """Stops quilo and removes the instance's directory; done at the latest when the test
        process ends."""
        try:
            self.stop()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)
            # Something still mounted inside keeps it; the exit tries again once the test has
            # unmounted it.
            if not os.path.exists(self.tmp):
                _undisposed.pop(self.tmp, None)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.dispose()
            raise

    def __exit__(self, *exc):
        self.dispose()
        return False


def run(cmd, timeout=60, check=True, **kw):
    """subprocess.run with text output and a bound on time."""
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (cmd, r.returncode, r.stdout, r.stderr))
    return r


class NetNS:
    """A network namespace of the test's own, removed on exit. Links made with veth() are
    removed with it. Names are unique per test run."""

    def __init__(self, prefix="qt"):
        self.name = "%s-%s" % (prefix, uuid.uuid4().hex[:8])

    def __enter__(self):
        run(["ip", "netns", "add", self.name])
        self.exec(["ip", "link", "set", "lo", "up"])
        return self

    def __exit__(self, *exc):
        # Stop whatever this test left inside (only processes in this namespace).
        r = run(["ip", "netns", "pids", self.name], check=False)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", self.name], check=False)
        return False

    def exec(self, cmd, timeout=60, check=True, **kw):
        return run(["ip", "netns", "exec", self.name] + list(cmd), timeout=timeout, check=check, **kw)

    def popen(self, cmd, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name] + list(cmd), **kw)


def veth_pair(ns_a, ns_b, addr_a, addr_b):
    """Joins two namespaces (NetNS or None for this one) with a veth pair; addr_* like
    "10.77.0.1/24". Returns the two interface names."""
    tag = uuid.uuid4().hex[:6]
    a, b = "va" + tag, "vb" + tag
    run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
    for ns, ifname, addr in ((ns_a, a, addr_a), (ns_b, b, addr_b)):
        if ns is not None:
            run(["ip", "link", "set", ifname, "netns", ns.name])
            ns.exec(["ip", "addr", "add", addr, "dev", ifname])
            ns.exec(["ip", "link", "set", ifname, "up"])
        else:
            run(["ip", "addr", "add", addr, "dev", ifname])
            run(["ip", "link", "set", ifname, "up"])
    return a, b
