"""Runs inside a client namespace: sends COUNT DHCP requests from random MACs over a UDP socket
tied to IFACE and counts the answers. Usage: dhcp_flood.py IFACE COUNT [hex template]"""
import json
import os
import select
import socket
import struct
import sys
import time

SO_BINDTODEVICE = 25


def discover(mac, hlen=6, extra=b""):
    m = bytearray(236)
    m[0], m[1], m[2] = 1, 1, hlen
    m[4:8] = os.urandom(4)
    m[10] = 0x80  # broadcast flag
    m[28:34] = mac
    m += b"\x63\x82\x53\x63" + b"\x35\x01\x01" + extra + b"\xff"
    return bytes(m)


def main():
    iface, count = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, iface.encode())
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    s.bind(("0.0.0.0", 68))
    answers = {}
    special = {"hlen0": discover(b"\x02\xee\0\0\0\x01", 0), "hlen17": discover(b"\x02\xee\0\0\0\x02", 17),
               "hlen255": discover(b"\x02\xee\0\0\0\x03", 255),
               "opt52": discover(b"\x02\xee\0\0\0\x04", 6, b"\x34\x01\x03")}
    if count == 0:
        for name, pkt in special.items():
            s.sendto(pkt, ("255.255.255.255", 67))
            r, _, _ = select.select([s], [], [], 1.0)
            answers[name] = 0
            while r:
                data = s.recv(2048)
                if data[28:34] == pkt[28:34] and data[0] == 2:
                    answers[name] += 1
                r, _, _ = select.select([s], [], [], 0.2)
        print(json.dumps(answers))
        return
    got = 0
    start = time.time()
    for i in range(count):
        s.sendto(discover(b"\x02" + os.urandom(5)), ("255.255.255.255", 67))
        if i % 50 == 49:
            time.sleep(0.01)
        while select.select([s], [], [], 0)[0]:
            s.recv(2048)
            got += 1
    end = time.time() + 2
    while time.time() < end:
        if select.select([s], [], [], 0.2)[0]:
            s.recv(2048)
            got += 1
    print(json.dumps({"sent": count, "answers": got, "seconds": round(time.time() - start, 1)}))


if __name__ == "__main__":
    main()
