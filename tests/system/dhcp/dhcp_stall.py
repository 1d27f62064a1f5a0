"""Runs inside a client namespace: sends what might stall the server (KIND "short": ten one-byte
datagrams; "decline": five DECLINEs for addresses nobody uses), then one DISCOVER, and prints how
long its OFFER took. Usage: dhcp_stall.py IFACE KIND POOL_START"""
import json
import os
import select
import socket
import struct
import sys
import time

from dhcp_dora import SO_BINDTODEVICE, answer, message


def main():
    iface, kind, pool = sys.argv[1], sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, iface.encode())
    s.bind(("0.0.0.0", 68))
    base = struct.unpack("!I", socket.inet_aton(pool))[0]
    if kind == "short":
        for _ in range(10):
            s.sendto(b"\x01", ("255.255.255.255", 67))
    else:
        for i in range(5):
            declined = socket.inet_aton(socket.inet_ntoa(struct.pack("!I", base + 40 + i)))
            mac = bytes([2, 0x5d, 0, 0, 0, i])
            s.sendto(message(mac, 4, os.urandom(4), b"\x32\x04" + declined), ("255.255.255.255", 67))
    time.sleep(0.05)
    xid = os.urandom(4)
    start = time.time()
    s.sendto(message(bytes([2, 0x5e, 0, 0, 0, 1]), 1, xid), ("255.255.255.255", 67))
    got = answer(s, xid, (2,), start + 10)
    print(json.dumps({"seconds": round(time.time() - start, 3) if got else None}))


if __name__ == "__main__":
    main()
