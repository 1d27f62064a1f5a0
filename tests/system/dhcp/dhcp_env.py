"""Namespaces and clients shared by the DHCP system tests."""
import json
import os
import subprocess
import sys

from quilo_harness import NetNS, run, veth_pair  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


def probe(ns, iface, requests, timeout=120):
    """Sends requests with scapy from namespace ns; returns the answers per request."""
    r = ns.exec([PY, os.path.join(HERE, "dhcp_probe.py"), iface, json.dumps(requests)],
                timeout=timeout, check=False)
    if r.returncode != 0:
        raise RuntimeError("probe failed: %s %s" % (r.stdout, r.stderr))
    return json.loads(r.stdout.strip().splitlines()[-1])


# dhclient runs its script with an environment of its own: the output path is written in.
ENV_SCRIPT = """#!/bin/sh
env | grep -E '^(reason|ip|subnet|router|dns|lease|serverid|new_[a-z_]*)=' | sort > "%s/%s.$1${reason:+.$reason}"
exit 0
"""


def write_script(directory, name):
    path = os.path.join(directory, "client-script.sh")
    with open(path, "w") as f:
        f.write(ENV_SCRIPT % (directory, name))
    os.chmod(path, 0o755)
    return path


def read_env(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                out[k] = v
    except FileNotFoundError:
        pass
    return out


def udhcpc(ns, iface, directory, timeout=30):
    """busybox udhcpc: one lease, then exits. Returns the variables of its 'bound' call."""
    script = write_script(directory, "udhcpc")
    out = os.path.join(directory, "udhcpc")
    ns.exec(["busybox", "udhcpc", "-i", iface, "-n", "-q", "-f", "-t", "4", "-T", "2",
             "-s", script], timeout=timeout, check=False)
    return read_env(out + ".bound")


def dhclient(ns, iface, directory, timeout=40):
    """ISC dhclient, once; returns the new_* variables of its BOUND call."""
    script = write_script(directory, "dhclient")
    conf = os.path.join(directory, "dhclient.conf")
    with open(conf, "w") as f:
        f.write("timeout 20;\nretry 1;\nrequest subnet-mask, routers, domain-name-servers, "
                "dhcp-lease-time;\n")
    lease = os.path.join(directory, "dhclient.leases")
    pid = os.path.join(directory, "dhclient.pid")
    ns.exec(["dhclient", "-1", "-cf", conf, "-sf", script, "-lf", lease, "-pf", pid, iface],
            timeout=timeout, check=False)
    # dhclient stays in the background after binding: stop it by its pid file.
    try:
        with open(pid) as f:
            os.kill(int(f.read().strip()), 15)
    except (OSError, ValueError):
        pass
    for name in os.listdir(directory):
        if name.startswith("dhclient.") and name.endswith(".BOUND"):
            return read_env(os.path.join(directory, name))
    return {}
