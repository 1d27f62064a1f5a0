"""Runs inside a client namespace: one DISCOVER-OFFER-REQUEST-ACK exchange per MAC over a UDP
socket tied to IFACE. Prints one JSON line per MAC as soon as it is settled ({"mac", "ip"}, ip
null when no ACK came within SECONDS). With --until-refused it stops after the first MAC that
got no ACK. Usage: dhcp_dora.py [--until-refused] IFACE SECONDS MAC [MAC...]"""
import json
import os
import select
import socket
import sys
import time

SO_BINDTODEVICE = 25


def message(mac, kind, xid, extra=b""):
    m = bytearray(236)
    m[0], m[1], m[2] = 1, 1, 6
    m[4:8] = xid
    m[10] = 0x80  # broadcast flag: the client has no address yet
    m[28:34] = mac
    return bytes(m) + b"\x63\x82\x53\x63" + bytes([53, 1, kind]) + extra + b"\xff"


def options(data):
    out, i = {}, 240
    while i < len(data) and data[i] != 255:
        if data[i] == 0:
            i += 1
            continue
        if i + 1 >= len(data):
            break
        n = data[i + 1]
        out[data[i]] = data[i + 2:i + 2 + n]
        i += 2 + n
    return out


def answer(s, xid, kinds, until):
    while True:
        left = until - time.time()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return None
        data = s.recv(2048)
        if len(data) < 240 or data[0] != 2 or data[4:8] != xid:
            continue
        o = options(data)
        if o.get(53, b"\0")[0] in kinds:
            return data, o


def dora(s, mac, seconds):
    end = time.time() + seconds
    while time.time() < end:
        xid = os.urandom(4)
        s.sendto(message(mac, 1, xid), ("255.255.255.255", 67))
        got = answer(s, xid, (2,), min(end, time.time() + 1.0))
        if not got:
            continue
        offer, o = got
        extra = b"\x32\x04" + offer[16:20]
        if 54 in o:
            extra += b"\x36\x04" + o[54]
        for _ in range(2):
            s.sendto(message(mac, 3, xid, extra), ("255.255.255.255", 67))
            got = answer(s, xid, (5, 6), min(end, time.time() + 1.0))
            if got and got[1][53][0] == 5:
                return socket.inet_ntoa(got[0][16:20])
            if got:
                break  # a NAK: start again
    return None


def main():
    args = sys.argv[1:]
    until_refused = args[0] == "--until-refused"
    if until_refused:
        args = args[1:]
    iface, seconds, macs = args[0], float(args[1]), args[2:]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, iface.encode())
    s.bind(("0.0.0.0", 68))
    for text in macs:
        ip = dora(s, bytes(int(x, 16) for x in text.split(":")), seconds)
        print(json.dumps({"mac": text, "ip": ip}), flush=True)
        if until_refused and ip is None:
            break


if __name__ == "__main__":
    main()
