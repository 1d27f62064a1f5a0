"""The soak: the real program under a mixed load for MINUTES (default 1) in namespaces of its
own. RSS, thread and descriptor counts are sampled every 10 s and must stay flat after the
warm-up (the first minute, or the first half of a one-minute run); every download is checked;
no sanitizer report. In runs longer than a minute of an ASan build, the heap in use (ASan's own
count of live allocated bytes, read through gdb once a minute) must stay flat too: ASan's
allocator keeps and caches memory the program has freed, so its RSS creeps while the program's
heap does not. Usage: soak.py [MINUTES]"""
import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import threading
import time

from quilo_harness import NetNS, Quilo, veth_pair

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER, CLIENT_NET, ADDRESSES = "10.61.0.1", "10.61.0", 100


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def heap_in_use(pid):
    """Live heap bytes by ASan's count (None without gdb or without ASan)."""
    if not shutil.which("gdb"):
        return None
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex",
                            "print (unsigned long)__sanitizer_get_current_allocated_bytes()"],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    m = re.search(r"^\$1 = (\d+)", r.stdout, re.M)
    return int(m.group(1)) if m else None


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    seconds = minutes * 60
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))  # quilo inherits it
    with NetNS("qsk") as sns, NetNS("qsc") as cns:
        _, c_if = veth_pair(sns, cns, SERVER + "/16", CLIENT_NET + ".250/16")
        for i in range(ADDRESSES):
            cns.exec(["ip", "addr", "add", "%s.%d/16" % (CLIENT_NET, i + 10), "dev", c_if])
        settings = {
            "QUILO": {"QUILO_Services": 0x1 | 0x4 | 0x80},
            "TFTP": {"TFTP_Port": 69, "TFTP_SecurityLevel": 1, "TFTP_MinInterFrameDelay": 0},
            "HTTP": {"HTTP_Port": 80},
            "DHCP": {"DHCP_IP_Pool": "10.61.1.0", "DHCP_PoolSize": 2500, "DHCP_IP_Mask": "/16",
                     "DHCP_LeaseTime": 60},
        }
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan = (asan + ":" if asan else "") + "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"
        q = Quilo(settings=settings, netns=sns.name, env={"ASAN_OPTIONS": asan})
        digests = {}
        for name, size in (("soak.bin", 1024 * 1024 + 123), ("page.bin", 32 * 1024 + 7)):
            payload = os.urandom(size)
            with open(os.path.join(q.root, name), "wb") as f:
                f.write(payload)
            digests[name] = hashlib.sha256(payload).hexdigest()
        with q:
            pid = q.proc.pid
            console = subprocess.Popen(
                ["ip", "netns", "exec", sns.name, os.path.join(os.environ["QUILO_BIN"], "quiloctl"), "-i", q.ini, "log"],
                env=q.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            console_lines = [0]

            def read_console():
                for _ in console.stdout:
                    console_lines[0] += 1

            reader = threading.Thread(target=read_console, daemon=True)
            reader.start()
            load = cns.popen([sys.executable, os.path.join(HERE, "soak_load.py"), SERVER, c_if, str(seconds), "69", "80",
                              "soak.bin", digests["soak.bin"], "page.bin", digests["page.bin"], CLIENT_NET,
                              str(ADDRESSES)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            samples, heaps, started = [], [], time.time()
            while load.poll() is None and time.time() - started < seconds + 120:
                samples.append((round(time.time() - started), status(pid, "VmRSS"), status(pid, "Threads"),
                                len(os.listdir("/proc/%d/fd" % pid))))
                line = "t=%4ds rss=%6d kB threads=%4d fds=%5d" % samples[-1]
                if minutes > 1.5 and len(samples) % 6 == 0 and samples[-1][0] < seconds - 20:
                    heap = heap_in_use(pid)
                    if heap is not None:
                        heaps.append((samples[-1][0], heap // 1024))
                        line += " heap in use=%6d kB" % heaps[-1][1]
                print(line, flush=True)
                time.sleep(10)
            out, err = load.communicate(timeout=120)
            console.terminate()
            console.wait(10)
            counts = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
            print("load:", counts, "console lines:", console_lines[0], flush=True)
            rc = q.stop(30)
        report = q.stderr()
        failures = []
        if rc != 0:
            failures.append("quilo exited with %s" % rc)
        if "Sanitizer" in report or "runtime error:" in report:
            failures.append("sanitizer report:\n" + report[-4000:])
        if counts.get("tftp_bad") or not counts.get("tftp_ok"):
            failures.append("TFTP downloads: %s" % counts)
        if counts.get("http_bad") or not counts.get("http_ok"):
            failures.append("HTTP downloads: %s" % counts)
        if not counts.get("dhcp_ack"):
            failures.append("no DHCP ACK: %s" % counts)
        if console_lines[0] == 0:
            failures.append("the console read no log line")
        warm = 60 if minutes > 1.5 else seconds / 2
        base = [s for s in samples if s[0] < warm][-3:] or samples[:1]
        later = [s for s in samples if s[0] >= warm]
        if base and later:
            rss0, thr0, fd0 = max(s[1] for s in base), max(s[2] for s in base), max(s[3] for s in base)
            for t, rss, thr, fds in later:
                if rss > rss0 + 64 * 1024 or thr > thr0 + 40 or fds > fd0 + 200:
                    failures.append("grew at t=%ds: rss %d->%d kB, threads %d->%d, fds %d->%d"
                                    % (t, rss0, rss, thr0, thr, fd0, fds))
        heap0 = [h for t, h in heaps if t < warm + 10]
        for t, heap in heaps:
            if heap0 and t >= warm + 10 and heap > max(heap0) + 8 * 1024:
                failures.append("heap in use grew at t=%ds: %d->%d kB" % (t, max(heap0), heap))
        shutil_rm(q)
        if failures:
            print("SOAK FAILED:\n" + "\n".join(failures), flush=True)
            return 1
        print("SOAK OK", flush=True)
        return 0


def shutil_rm(q):
    shutil.rmtree(q.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
