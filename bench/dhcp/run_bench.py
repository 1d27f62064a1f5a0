#!/usr/bin/env python3
"""DHCP benchmark: perfdhcp (relay mode, from a namespace of its own over a veth pair) against
Quilo (leases in memory, and persisted through its synced lease journal), dnsmasq (lease file)
and kea-dhcp4 (memfile, not persisted and persisted), each in a namespace of its own. For each server: the highest rate of 4-way
exchanges with under 1 % lost, and the exchange time at that rate.

Usage: bench/dhcp/run_bench.py [--bin DIR] [--period S] [--rates R1,R2,...]
Needs root, kea-admin (perfdhcp), dnsmasq-base, kea-dhcp4-server."""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
from quilo_harness import NetNS, Quilo, veth_pair  # noqa: E402

SERVER, CLIENT = "10.44.0.1", "10.44.0.2"
CLIENTS = 2000


def perfdhcp(ns, rate, period):
    r = ns.exec(["perfdhcp", "-4", "-l", CLIENT, "-r", str(rate), "-R", str(CLIENTS), "-p", str(period),
                 "-W", "1", SERVER], timeout=period + 60, check=False)
    out = r.stdout + r.stderr
    stats = {}
    for name in ("DISCOVER-OFFER", "REQUEST-ACK"):
        m = re.search(r"Statistics for: %s\*+\n(.*?)(\*\*\*|\Z)" % name, out, re.S)
        block = m.group(1) if m else ""
        def num(label):
            mm = re.search(r"%s: ([0-9.]+)" % label, block)
            return float(mm.group(1)) if mm else 0.0
        stats[name] = {"sent": num("sent packets"), "received": num("received packets"),
                       "avg_ms": num("avg delay"), "min_ms": num("min delay")}
    do, ra = stats["DISCOVER-OFFER"], stats["REQUEST-ACK"]
    loss = 1.0 - (ra["received"] / do["sent"]) if do["sent"] else 1.0
    return {"rate": rate, "discovers": do["sent"], "acks": ra["received"], "loss": round(loss, 4),
            "exchange_ms": round(do["avg_ms"] + ra["avg_ms"], 3), "raw": out if not do["sent"] else ""}


def sweep(pns, rates, period):
    best, results = None, []
    for rate in rates:
        r = perfdhcp(pns, rate, period)
        results.append(r)
        print("    rate %5d/s: %d discovers, %d acks, loss %.2f %%, exchange %.3f ms"
              % (rate, r["discovers"], r["acks"], 100 * r["loss"], r["exchange_ms"]), flush=True)
        if r["raw"]:
            print(r["raw"][-1500:])
        if r["loss"] < 0.01:
            best = r
        else:
            break
    return best, results


def run_quilo(sns, pns, tmp, rates, period, persist, bindir, pool):
    os.environ["QUILO_BIN"] = bindir
    import quilo_harness
    quilo_harness.BIN = bindir
    settings = {"QUILO": {"QUILO_Services": 4},
                "DHCP": {"DHCP_IP_Pool": "10.44.1.1", "DHCP_PoolSize": pool, "DHCP_IP_Mask": "/16",
                         "DHCP_LeaseTime": 60, "DHCP_PersistantLeases": 1 if persist else 0}}
    with Quilo(settings=settings, netns=sns.name, log_level=0):
        time.sleep(2)
        return sweep(pns, rates, period)


def run_dnsmasq(sns, pns, tmp, rates, period, s_if):
    p = sns.popen(["dnsmasq", "--no-daemon", "--port=0", "--conf-file=/dev/null", "--no-resolv",
                   "--no-ping", "--quiet-dhcp", "--dhcp-range=10.44.1.1,10.44.40.254,255.255.0.0,1h",
                   "--dhcp-lease-max=10000", "--dhcp-leasefile=" + os.path.join(tmp, "dnsmasq.leases"),
                   "--pid-file=" + os.path.join(tmp, "dnsmasq.pid")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        return sweep(pns, rates, period)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(10)


def run_kea(sns, pns, tmp, rates, period, s_if, persist=False):
    db = {"type": "memfile", "persist": persist, "lfc-interval": 0}
    if persist:
        db["name"] = os.path.join(tmp, "kea-leases4.csv")
    conf = {"Dhcp4": {"interfaces-config": {"interfaces": [s_if], "dhcp-socket-type": "udp"},
                      "lease-database": db,
                      "valid-lifetime": 3600,
                      "subnet4": [{"id": 1, "subnet": "10.44.0.0/16",
                                   "pools": [{"pool": "10.44.1.1 - 10.44.40.254"}]}],
                      "loggers": [{"name": "kea-dhcp4", "severity": "WARN",
                                   "output_options": [{"output": os.path.join(tmp, "kea.log")}]}]}}
    path = os.path.join(tmp, "kea.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    env = dict(os.environ, KEA_PIDFILE_DIR=tmp, KEA_LOCKFILE_DIR=tmp)
    p = sns.popen(["kea-dhcp4", "-c", path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        return sweep(pns, rates, period)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    ap.add_argument("--period", type=int, default=6)
    ap.add_argument("--rates", default="500,1000,2000,3000,4000,5000,6000,8000,10000")
    ap.add_argument("--only", default="")
    ap.add_argument("--dir", default=None, help="where kea's lease file goes (a real disk)")
    ap.add_argument("--pool", type=int, default=10000, help="Quilo's pool size")
    args = ap.parse_args()
    rates = [int(x) for x in args.rates.split(",")]
    servers = ["quilo-memory", "kea-dhcp4", "quilo-persistent", "kea-dhcp4-persisted", "dnsmasq"]
    if args.only:
        servers = args.only.split(",")
    summary = {}
    for name in servers:
        tmp = tempfile.mkdtemp(prefix="quilo-bench-", dir=args.dir)
        with NetNS("qbs") as sns, NetNS("qbp") as pns:
            s_if, _ = veth_pair(sns, pns, SERVER + "/16", CLIENT + "/16")
            print("%s:" % name, flush=True)
            if name.startswith("quilo"):
                best, _ = run_quilo(sns, pns, tmp, rates, args.period, name.endswith("persistent"),
                                    os.path.abspath(args.bin), args.pool)
            elif name == "dnsmasq":
                best, _ = run_dnsmasq(sns, pns, tmp, rates, args.period, s_if)
            else:
                best, _ = run_kea(sns, pns, tmp, rates, args.period, s_if,
                                  persist=name.endswith("persisted"))
            summary[name] = best
        shutil.rmtree(tmp, ignore_errors=True)
    print("\nsummary (highest rate with < 1 % lost; exchange time = avg DISCOVER-OFFER + avg REQUEST-ACK)")
    for name, best in summary.items():
        if best:
            print("  %-17s %6d exchanges/s  %.3f ms" % (name, best["rate"], best["exchange_ms"]))
        else:
            print("  %-17s none below 1 %% loss" % name)


if __name__ == "__main__":
    main()
