#!/usr/bin/env python3
"""Quilo's FTP server beside vsftpd in one run, on the same files and the same client (curl):
  1. a 512 MiB download over a passive data connection (both servers use sendfile)
  2. LIST of a directory of 2,000 files
Both servers run on 127.0.0.1 high ports with their own temporary configuration, anonymous and
read-only; each is started here and stopped by its process id. Prints the figures and the
Quilo/vsftpd ratios (medians of the rounds).

Usage: bench/ftp/run_bench.py [--bin DIR] [--rounds N] [--lists N]
  --bin DIR  the directory holding a quilo built without sanitizers (default: build-release/bin)
Runs as root (vsftpd wants it for its own sandbox); needs vsftpd and curl (scripts/deps/ftp.txt).
"""
import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIG = 512 << 20
FILES = 2000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ftp(port, what):
    for _ in range(300):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                if s.recv(100).startswith(b"220"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("%s did not answer on port %d" % (what, port))


def curl(url, out="/dev/null"):
    """Seconds the transfer took (curl's own total time) and the bytes it moved."""
    r = subprocess.run(["curl", "-sS", "--ftp-pasv", "-o", out, "-w", "%{time_total} %{size_download}",
                        url], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit("curl %s failed: %s" % (url, r.stderr))
    t, n = r.stdout.split()
    return float(t), int(n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(TOP, "build-release", "bin"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--lists", type=int, default=20, help="listings per round")
    args = ap.parse_args()
    quilo = os.path.join(args.bin, "quilo")
    vsftpd = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    for tool in (quilo, vsftpd, shutil.which("curl")):
        if not tool or not os.path.exists(tool):
            sys.exit("missing %s" % tool)

    work = tempfile.mkdtemp(prefix="quilo-bench-ftp-")
    procs = []
    try:
        os.chmod(work, 0o755)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "many"))
        with open(os.path.join(root, "big.bin"), "wb") as f:
            for _ in range(BIG >> 20):
                f.write(os.urandom(1 << 20))
        for i in range(FILES):
            with open(os.path.join(root, "many", "file%04d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 100))
        os.chmod(root, 0o755)
        os.chmod(os.path.join(root, "many"), 0o755)
        low = random.randint(30000, 38000)

        # Quilo: FTP only, anonymous on the root, no log file (standard error to /dev/null).
        qport = free_port()
        ini = os.path.join(work, "Quilo.ini")
        with open(ini, "w") as f:
            f.write("[QUILO]\nQUILO_Services=64\nQUILO_LogFile=\n[FTP]\nFTP_LocalIP=127.0.0.1\n"
                    "FTP_Port=%d\nFTP_LowestDataPort=%d\nFTP_HighestDataPort=%d\nFTP_Anonymous=1\n"
                    "FTP_AnonymousRootDirectory=%s\n" % (qport, low, low + 500, root))
        env = dict(os.environ, XDG_RUNTIME_DIR=work, QUILO_CONSOLE_PORT=str(free_port()))
        procs.append(subprocess.Popen([quilo, "--headless", "-i", ini, "-s", root], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        # vsftpd: its own configuration file, standalone on a high port, anonymous read-only.
        vport = free_port()
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % vport,
                "background=NO", "anonymous_enable=YES", "no_anon_password=YES", "local_enable=NO",
                "write_enable=NO", "anon_root=%s" % root, "pasv_enable=YES",
                "pasv_min_port=%d" % (low + 600), "pasv_max_port=%d" % (low + 1100),
                "secure_chroot_dir=%s" % empty, "xferlog_enable=NO", "use_sendfile=YES",
                "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO", "dirmessage_enable=NO",
                "connect_from_port_20=NO", "max_clients=0", ""]))
        os.chmod(conf, 0o600)
        procs.append(subprocess.Popen([vsftpd, conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_ftp(qport, "quilo")
        wait_ftp(vport, "vsftpd")
        servers = [("quilo", qport), ("vsftpd", vport)]

        # Both must serve the same bytes before anything is measured.
        for name, port in servers:
            _, n = curl("ftp://127.0.0.1:%d/big.bin" % port)
            if n != BIG:
                sys.exit("%s sent %d bytes of big.bin" % (name, n))

        down = {n: [] for n, _ in servers}
        listing = {n: [] for n, _ in servers}
        for rnd in range(args.rounds):
            order = servers if rnd % 2 == 0 else servers[::-1]
            for name, port in order:
                t, _ = curl("ftp://127.0.0.1:%d/big.bin" % port)
                down[name].append(BIG / t / (1 << 20))
            for name, port in order:
                times = []
                for _ in range(args.lists):
                    t, n = curl("ftp://127.0.0.1:%d/many/" % port)
                    times.append(t)
                listing[name].append(statistics.median(times) * 1000)

        q_down, v_down = statistics.median(down["quilo"]), statistics.median(down["vsftpd"])
        q_list, v_list = statistics.median(listing["quilo"]), statistics.median(listing["vsftpd"])
        print("512 MiB passive download, MiB/s (median of %d): quilo %.0f, vsftpd %.0f -> ratio %.2f "
              "(target >= 0.95)" % (args.rounds, q_down, v_down, q_down / v_down))
        print("LIST of %d files incl. connect+login, ms (median): quilo %.1f, vsftpd %.1f -> ratio %.2f "
              "(target <= 1.00)" % (FILES, q_list, v_list, q_list / v_list))
        print("rounds: download quilo %s vsftpd %s; list quilo %s vsftpd %s" % (
            [round(x) for x in down["quilo"]], [round(x) for x in down["vsftpd"]],
            [round(x, 1) for x in listing["quilo"]], [round(x, 1) for x in listing["vsftpd"]]))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
