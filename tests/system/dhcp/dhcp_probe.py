"""Runs inside a client namespace: sends DHCP requests built with scapy on one interface and
prints the answers as JSON. Usage: dhcp_probe.py IFACE REQUESTS_JSON

Each request: {"mac": "02:..", "type": 1, "class": "PXEClient:...", "arch": 7, "user_class":
"iPXE", "requested": "10.0.0.5", "ciaddr": "0.0.0.0", "dport": 67, "sport": 68,
"dst": "255.255.255.255", "sname": "", "wait": 1.5, "raw": "hex bytes instead",
"listen": true (send nothing, only collect answers for "wait" seconds)}
"""
import json
import sys
import time

from scapy.all import BOOTP, DHCP, IP, UDP, Ether, AsyncSniffer, conf, sendp, get_if_hwaddr  # noqa

conf.verb = 0


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def build(req, iface):
    mac = req.get("mac", get_if_hwaddr(iface))
    opts = [("message-type", req.get("type", 1))]
    if "class" in req:
        opts.append(("vendor_class_id", req["class"].encode()))
    if "arch" in req:
        opts.append((93, req["arch"].to_bytes(2, "big")))
    if "user_class" in req:
        opts.append((77, req["user_class"].encode()))
    if "requested" in req:
        opts.append(("requested_addr", req["requested"]))
    opts.append("end")
    bootp = BOOTP(op=1, chaddr=mac_bytes(mac) + b"\0" * 10, xid=req.get("xid", 0x1234),
                  ciaddr=req.get("ciaddr", "0.0.0.0"), flags=req.get("flags", 0),
                  sname=req.get("sname", "").encode())
    payload = bytes(bootp / DHCP(options=opts))
    if "raw" in req:
        payload = bytes.fromhex(req["raw"])
    src = req.get("src", "0.0.0.0")
    pkt = (Ether(src=get_if_hwaddr(iface), dst="ff:ff:ff:ff:ff:ff") /
           IP(src=src, dst=req.get("dst", "255.255.255.255")) /
           UDP(sport=req.get("sport", 68), dport=req.get("dport", 67)) / payload)
    return pkt


def bootp_of(pkt):
    # scapy only dissects 67/68 as BOOTP; answers from port 4011 are parsed by hand.
    return pkt[BOOTP] if BOOTP in pkt else BOOTP(bytes(pkt[UDP].payload))


def describe(pkt):
    b = bootp_of(pkt)
    opts = {}
    for o in b[DHCP].options if DHCP in b else []:
        if isinstance(o, tuple):
            k, v = o[0], o[1:]
            v = v[0] if len(v) == 1 else list(v)
            if isinstance(v, bytes):
                v = v.decode("latin-1")
            opts[str(k)] = v
    return {"op": b.op, "yiaddr": b.yiaddr, "siaddr": b.siaddr, "ciaddr": b.ciaddr,
            "file": b.file.rstrip(b"\0").decode("latin-1"),
            "sname": b.sname.rstrip(b"\0").decode("latin-1"),
            "chaddr": ":".join("%02x" % x for x in bytes(b.chaddr)[:6]),
            "src": pkt[IP].src, "dst": pkt[IP].dst, "sport": pkt[UDP].sport,
            "dport": pkt[UDP].dport, "options": opts}


def main():
    iface = sys.argv[1]
    reqs = json.loads(sys.argv[2])
    results = []
    for req in reqs:
        ports = (req.get("sport", 68), 68)
        sniffer = AsyncSniffer(iface=iface, store=True,
                               lfilter=lambda p: UDP in p and p[UDP].sport in (67, 4011)
                               and p[UDP].dport in ports and bootp_of(p).op == 2)
        sniffer.start()
        time.sleep(0.2)
        if req.get("listen"):
            print("READY", file=sys.stderr, flush=True)
        else:
            sendp(build(req, iface), iface=iface)
        time.sleep(req.get("wait", 1.5))
        sniffer.stop()
        results.append([describe(p) for p in sniffer.results or []])
    print(json.dumps(results))


if __name__ == "__main__":
    main()
