#!/usr/bin/env python3
"""The BINL run's cost as the repository grows: 10, 100 and 1,000 NWA_PXE assets, a first run
(every asset file, the menus and the loaders written) and a second run with no change (stamps
from find records only), each timed in the real `quilo --headless` from its "Start" to its "End"
log line. Reports the second run against the first and the growth per asset between sizes.

    sudo bench/binl/run_bench.py [--bin build-release/bin] [--sizes 10,100,1000] [--rounds 3]

DHCP (which the BINL service needs beside it) runs in a network namespace made here."""
import argparse
import datetime
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))

STAMP = r"\[(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] "
START = STAMP + r"BINL Inf: Preparation/Maintenance procedures \"Start\""
END = STAMP + r"BINL Inf: Preparation/Maintenance procedures \"End\""
ASSET = ("[PXEQUILO_MENU_ENTRY]\r\nasset=Asset %d\r\nplatform=x86_64\r\n"
         "kernel_bios=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\nappend_bios=console=ttyS0 m=$HEAD_DIR$\r\n"
         "kernel_efi64=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\nappend_efi64=console=ttyS0 m=$HEAD_DIR$\r\n")


def seconds(m):
    mo, d, h, mi, s, ms = (int(x) for x in m.groups())
    return datetime.datetime(2000, mo, d, h, mi, s, ms * 1000).timestamp()


def make_repository(root, n):
    for i in range(n):
        d = os.path.join(root, "NWA_PXE", "asset%04d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "QuiloAsset.inf"), "w") as f:
            f.write(ASSET % i)


def one_run(harness, ns, root):
    settings = {"QUILO": {"QUILO_Services": 0x205},
                "DHCP": {"DHCP_IP_Pool": "10.97.0.50", "DHCP_PoolSize": 10, "DHCP_IP_Mask": "255.255.255.0"}}
    q = harness.Quilo(settings=settings, root=root, netns=ns.name)
    with q:
        m_end = q.wait_log(END, timeout=600)
        log = q.log_text()
    m_start = re.search(START, log)
    return seconds(m_end) - seconds(m_start), log


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("QUILO_BIN", os.path.join(HERE, "..", "..", "build-release", "bin")))
    ap.add_argument("--sizes", default="10,100,1000")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    os.environ["QUILO_BIN"] = os.path.abspath(a.bin)
    import quilo_harness as harness
    harness.BIN = os.environ["QUILO_BIN"]
    sizes = [int(s) for s in a.sizes.split(",")]
    rows = []
    with harness.NetNS("qbn") as ns:
        ns.exec(["ip", "tuntap", "add", "dev", "d0", "mode", "tap"])
        ns.exec(["ip", "addr", "add", "10.97.0.1/24", "dev", "d0"])
        ns.exec(["ip", "link", "set", "d0", "up"])
        for n in sizes:
            firsts, seconds_ = [], []
            for _ in range(a.rounds):
                root = tempfile.mkdtemp(prefix="quilo-binl-bench-")
                try:
                    make_repository(root, n)
                    t1, _ = one_run(harness, ns, root)
                    t2, log = one_run(harness, ns, root)  # clears the fresh marks
                    t3, log = one_run(harness, ns, root)  # nothing changed at all
                    if "Edited" in log or "Created" in log:
                        print("warning: the unchanged run wrote something", file=sys.stderr)
                    firsts.append(t1)
                    seconds_.append(t3)
                finally:
                    shutil.rmtree(root, ignore_errors=True)
            rows.append((n, statistics.median(firsts), statistics.median(seconds_)))
            print("%5d assets: first run %.3f s, unchanged run %.3f s (%.2f of the first)" %
                  (n, rows[-1][1], rows[-1][2], rows[-1][2] / max(rows[-1][1], 0.001)), flush=True)
    for (n0, f0, s0), (n1, f1, s1) in zip(rows, rows[1:]):
        print("%d -> %d assets (x%.0f): first run x%.2f, unchanged run x%.2f" %
              (n0, n1, n1 / n0, f1 / max(f0, 0.001), s1 / max(s0, 0.001)))
    big = [r for r in rows if r[0] >= 1000]
    if big:
        print("unchanged run over %d assets: %.3f s (target under 1 s)" % (big[-1][0], big[-1][2]))


if __name__ == "__main__":
    main()
