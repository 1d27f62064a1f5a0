#!/usr/bin/env python3
"""TFTP benchmark: Quilo against tftpd-hpa, atftpd and dnsmasq's TFTP, with one client
(quilo-tftp) on the same files; servers on the first core, clients on the others. Each server is started here on 127.0.0.1 and stopped by its
process id; dnsmasq cannot move its TFTP port off 69, so it runs in a network namespace of
this script's own, on that namespace's loopback. Prints throughput, server CPU time from
/proc and ratios against the best peer.

usage: run_bench.py [--build DIR] [--sizes 1,64,512] [--concurrent 20] [--repeat 3]
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

MiB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CGROUP = "/sys/fs/cgroup/cpuacct"

# Servers run on the first core and clients on the others: left to the scheduler, whether a
# lock-step pair shares a core changes a run by up to 40 % on a small virtual machine.
CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = str(CPUS[0])
CLIENT_CPUS = ",".join(str(c) for c in CPUS[1:]) if len(CPUS) > 1 else SERVER_CPUS


def proc_cpu_seconds(pid):
    """utime + stime of the process and of its reaped children, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICK


class Server:
    def __init__(self, name, cmd, port, netns=None, windowed=False, env=None):
        self.name, self.cmd, self.port, self.netns, self.windowed = name, cmd, port, netns, windowed
        self.env = env
        self.proc = None
        self.cgroup = None

    def start(self):
        cmd = ["taskset", "-c", SERVER_CPUS] + self.cmd
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        # tftpd-hpa forks a child per transfer and lets the system reap it, so /proc of the
        # server misses the children's time; a cpuacct group of the server's own counts it.
        if os.access(CGROUP, os.W_OK):
            self.cgroup = os.path.join(CGROUP, "qbench-" + uuid.uuid4().hex[:8])
            os.mkdir(self.cgroup)
            cmd = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.cgroup] + cmd
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env)
        time.sleep(1.0)
        if self.proc.poll() is not None:
            raise RuntimeError("%s did not start" % self.name)

    def cpu_seconds(self):
        if self.cgroup:
            with open(os.path.join(self.cgroup, "cpuacct.usage")) as f:
                return int(f.read()) / 1e9
        # Under "ip netns exec" the server replaces the exec'ing process (same pid).
        return proc_cpu_seconds(self.proc.pid)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.cgroup:
            for _ in range(50):
                try:
                    os.rmdir(self.cgroup)
                    break
                except OSError:
                    time.sleep(0.1)


# A single client polls for 100 us before it sleeps, as boot firmware polls its network card:
# then the figure is the server's turnaround, not the client's wake-up (which on a virtual
# machine costs as much as the server's work). Concurrent clients sleep at once, so that twenty
# of them do not spin against each other on one core.
BUSY_POLL_US = 100


def client_cmd(args, server, remote, blksize, window, busy_poll_us=0):
    cmd = ["taskset", "-c", CLIENT_CPUS, args.client, "get", "127.0.0.1", remote, "/dev/null",
           "--port", str(server.port), "--blksize", str(blksize), "--windowsize", str(window),
           "--delay", "0", "--busy-poll", str(busy_poll_us), "--verbose"]
    if server.netns:
        cmd = ["ip", "netns", "exec", server.netns] + cmd
    return cmd


def one_get(args, server, remote, blksize, window, md5, busy_poll_us=0):
    """Returns (windowed, seconds from the request to the end as the client measured it)."""
    r = subprocess.run(client_cmd(args, server, remote, blksize, window, busy_poll_us), capture_output=True,
                       text=True, timeout=600)
    if r.returncode != 0 or ("MD5: " + md5) not in r.stdout:
        raise RuntimeError("%s: transfer of %s failed: %s %s" % (server.name, remote, r.stdout, r.stderr))
    m = re.search(r"Transfer time: (\d+) us", r.stderr)
    return "Ack Windowsize = %d" % window in r.stderr, int(m.group(1)) / 1e6


def measure(args, server, remote, size, md5, blksize, window, parallel=1):
    """Returns (MB/s, CPU ms per MB, windowed) for parallel downloads of one file. A single
    download is timed by the client from its request to the end (process start and library
    loading are the client's, not the server's); parallel ones by the wall clock."""
    cpu0 = server.cpu_seconds()
    t0 = time.perf_counter()
    results, errors = [], []

    def run():
        try:
            results.append(one_get(args, server, remote, blksize, window, md5,
                                   BUSY_POLL_US if parallel == 1 else 0))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    time.sleep(0.3)  # let forked servers reap their children
    cpu = server.cpu_seconds() - cpu0
    if errors:
        raise errors[0]
    mb = size * parallel / 1e6
    if parallel == 1:
        wall = results[0][1]
    return mb / wall, cpu * 1000 / mb, all(r[0] for r in results)


def make_file(path, size):
    h = hashlib.md5()
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)
            h.update(block)
            block = block[1:] + block[:1]
    return h.hexdigest()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(src, "build-tftp", "rel"),
                    help="build directory with bin/quilo and bin/quilo-tftp (a release build)")
    ap.add_argument("--sizes", default="1,64,512", help="file sizes in MiB")
    ap.add_argument("--concurrent", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure (the median is kept)")
    args = ap.parse_args()
    args.client = os.path.join(args.build, "bin", "quilo-tftp")
    quilo = os.path.join(args.build, "bin", "quilo")
    in_tftpd = os.path.join(src, "build-tftp", "peers", "root", "usr", "sbin", "in.tftpd")
    if not os.access(in_tftpd, os.X_OK):
        subprocess.run([os.path.join(here, "fetch_tftpd_hpa.sh"), os.path.join(src, "build-tftp")], check=True)

    tmp = tempfile.mkdtemp(prefix="quilo-bench-")
    root = os.path.join(tmp, "root")
    os.makedirs(root)
    sizes = [int(s) for s in args.sizes.split(",")]
    files = {}
    for s in sizes:
        name = "f%d.bin" % s
        files[s] = (name, make_file(os.path.join(root, name), s * MiB))

    netns = "qbench-" + uuid.uuid4().hex[:6]
    subprocess.run(["ip", "netns", "add", netns], check=True)
    subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)

    servers = []

    def quilo_server(name, delay):
        port = free_udp_port()
        d = os.path.join(tmp, name)
        os.makedirs(d)
        ini = os.path.join(d, "Quilo.ini")
        with open(ini, "w") as f:
            f.write("[QUILO]\nQUILO_Services=1\n[TFTP]\nTFTP_Port=%d\nTFTP_SecurityLevel=1\n"
                    "TFTP_MinInterFrameDelay=%d\nTFTP_LimitNegotiatedWindowsize=16\n" % (port, delay))
        env = dict(os.environ, XDG_RUNTIME_DIR=d)
        return Server(name, [quilo, "--headless", "-i", ini, "-s", root, "-l", "1"], port,
                      windowed=True, env=env)

    servers.append(quilo_server("quilo(delay 0)", 0))
    servers.append(quilo_server("quilo(delay 80)", 80))
    p = free_udp_port()
    servers.append(Server("tftpd-hpa", [in_tftpd, "--foreground", "--listen", "--address",
                                        "127.0.0.1:%d" % p, "--user", "root", "--secure", root], p))
    p = free_udp_port()
    servers.append(Server("atftpd", ["atftpd", "--daemon", "--no-fork", "--port", str(p), "--bind-address",
                                     "127.0.0.1", "--user", "root.root", "--maxthread", "100",
                                     "--logfile", "/dev/null", root], p, windowed=True))
    servers.append(Server("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--port=0", "--enable-tftp",
                                      "--tftp-root=" + root, "--listen-address=127.0.0.1", "--bind-interfaces",
                                      "--user=root", "--tftp-max=100", "--quiet-tftp", "--pid-file=",
                                      "--log-facility=/dev/null"], 69, netns=netns))
    rows = []
    try:
        for s in servers:
            s.start()
            one_get(args, s, files[sizes[0]][0], 1468, 16, files[sizes[0]][1])  # warm-up
        plan = []
        for size in sizes:
            plan.append(("lock-step blksize 1468", size, 1468, 1, 1))
            plan.append(("windowsize 16 blksize 1468", size, 1468, 16, 1))
        if 64 in files and args.concurrent > 0:
            plan.append(("%d concurrent, windowsize 16" % args.concurrent, 64, 1468, 16, args.concurrent))
        for mode, size, blk, win, par in plan:
            name, md5 = files[size]
            for s in servers:
                reps = args.repeat if size * par <= 64 else 1
                runs = [measure(args, s, name, size * MiB, md5, blk, win, par) for _ in range(reps)]
                mbps = statistics.median(r[0] for r in runs)
                cpu = statistics.median(r[1] for r in runs)
                windowed = all(r[2] for r in runs)
                if win > 1 and par == 1 and not windowed:
                    continue  # this server does not negotiate windowsize
                rows.append((mode, size, s.name, mbps, cpu))
                print("%-34s %4d MiB  %-16s %8.1f MB/s  %7.2f CPU ms/MB" % (mode, size, s.name, mbps, cpu),
                      flush=True)
    finally:
        for s in servers:
            s.stop()
        subprocess.run(["ip", "netns", "del", netns], check=False)
        shutil.rmtree(tmp, ignore_errors=True)

    print("\nRatios against the best peer (throughput: higher is better; CPU: lower is better)")
    print("%-34s %5s %-16s %10s %10s %10s %10s" % ("mode", "MiB", "server", "MB/s", "x best", "CPU ms/MB", "x best"))
    for mode, size, name, mbps, cpu in rows:
        peers = [r for r in rows if r[0] == mode and r[1] == size and not r[2].startswith("quilo")]
        best_t = max((r[3] for r in peers), default=0)
        best_c = min((r[4] for r in peers), default=0)
        print("%-34s %5d %-16s %10.1f %10s %10.2f %10s" % (
            mode, size, name, mbps, "%.2f" % (mbps / best_t) if best_t else "-", cpu,
            "%.2f" % (cpu / best_c) if best_c else "-"))
    own = {(r[0], r[1], r[2]): r[3] for r in rows}
    for size in sizes:
        lock = own.get(("lock-step blksize 1468", size, "quilo(delay 0)"))
        win = own.get(("windowsize 16 blksize 1468", size, "quilo(delay 0)"))
        if lock and win:
            print("quilo(delay 0) %d MiB: windowsize 16 / own lock-step = %.2f" % (size, win / lock))
    return 0


if __name__ == "__main__":
    sys.exit(main())
