"""The client side of the soak, run inside the client namespace: 20 TFTP downloads in a loop,
200 HTTP clients with keep-alive, 1,000 idle HTTP connections and DHCP DISCOVER/REQUEST from
2,000 hardware addresses, for SECONDS. Every download is compared with its file's digest.
Prints one JSON line of counts. Usage: soak_load.py SERVER IFACE SECONDS TFTP_PORT HTTP_PORT
TFTP_FILE SHA256 HTTP_FILE SHA256 ADDRESS_PREFIX ADDRESSES"""
import hashlib
import http.client
import json
import os
import select
import socket
import struct
import sys
import threading
import time

SO_BINDTODEVICE = 25


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.c = {}

    def add(self, key, n=1):
        with self.lock:
            self.c[key] = self.c.get(key, 0) + n


def tftp_get(server, port, name, source, limit=60.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(2.0)
    try:
        req = struct.pack("!H", 1) + name.encode() + b"\0octet\0blksize\0" + b"1432\0"
        s.sendto(req, (server, port))
        out, expect, blksize, peer, tries = bytearray(), 1, 512, None, 0
        last_ack = req
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                pkt, addr = s.recvfrom(70000)
            except socket.timeout:
                tries += 1
                if tries > 5:
                    return None
                s.sendto(last_ack, peer or (server, port))
                continue
            peer = peer or addr
            op = struct.unpack("!H", pkt[:2])[0]
            if op == 6:  # OACK
                opts = pkt[2:].split(b"\0")
                d = dict(zip(opts[0::2], opts[1::2]))
                blksize = int(d.get(b"blksize", b"512"))
                last_ack = struct.pack("!HH", 4, 0)
            elif op == 3:
                blk = struct.unpack("!H", pkt[2:4])[0]
                if blk == expect & 0xFFFF:
                    out += pkt[4:]
                    expect += 1
                    tries = 0
                last_ack = struct.pack("!HH", 4, blk)
                if blk == (expect - 1) & 0xFFFF and len(pkt) - 4 < blksize:
                    s.sendto(last_ack, peer)
                    return bytes(out)
            else:
                return None
            s.sendto(last_ack, peer)
        return None
    finally:
        s.close()


def main():
    server, iface, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    tftp_port, http_port, name, digest = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
    page, page_digest = sys.argv[8], sys.argv[9]
    prefix, naddr = sys.argv[10], int(sys.argv[11])
    sources = ["%s.%d" % (prefix, i + 10) for i in range(naddr)]
    end = time.time() + seconds
    counts = Counts()

    def tftp_loop(k):
        while time.time() < end:
            got = tftp_get(server, tftp_port, name, sources[k % naddr])
            counts.add("tftp_ok" if got is not None and hashlib.sha256(got).hexdigest() == digest else "tftp_bad")

    def http_loop(k):
        conn = None
        while time.time() < end:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(server, http_port, timeout=20,
                                                      source_address=(sources[k % naddr], 0))
                conn.request("GET", "/" + page)
                r = conn.getresponse()
                body = r.read()
                if r.status != 200:
                    counts.add("http_status_%d" % r.status)  # refused under a limit: asked again
                else:
                    counts.add("http_ok" if hashlib.sha256(body).hexdigest() == page_digest else "http_bad")
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
                time.sleep(1.0)
            except (OSError, http.client.HTTPException):
                counts.add("http_reconnect")
                if conn:
                    conn.close()
                conn = None
                time.sleep(0.2)

    def idle_holder():
        # 1,000 connections that never send a byte; one the server closes is opened again.
        held = [None] * 1000

        def reopen(i):
            try:
                held[i] = socket.create_connection((server, http_port), timeout=5,
                                                   source_address=(sources[i % naddr], 0))
                counts.add("idle_open")
            except OSError:
                held[i] = None
                counts.add("idle_refused")

        for i in range(len(held)):
            reopen(i)
        while time.time() < end:
            time.sleep(2)
            poller = select.poll()  # select() stops at descriptor 1024
            for c in held:
                if c is not None:
                    poller.register(c, select.POLLIN)
            ready = {fd for fd, _ in poller.poll(0)}
            closed = {c for c in held if c is not None and c.fileno() in ready}
            for i, c in enumerate(held):
                if c is None or c in closed:
                    if c is not None:
                        c.close()
                    if time.time() < end:
                        reopen(i)
        for c in held:
            if c is not None:
                c.close()

    def dhcp_loop():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, iface.encode())
        s.bind(("0.0.0.0", 68))
        i = 0
        while time.time() < end:
            mac = b"\x02\x5a" + struct.pack("!I", i % 2000)
            xid = os.urandom(4)
            m = bytearray(236)
            m[0], m[1], m[2] = 1, 1, 6
            m[4:8] = xid
            m[10] = 0x80
            m[28:34] = mac
            s.sendto(bytes(m) + b"\x63\x82\x53\x63\x35\x01\x01\xff", ("255.255.255.255", 67))
            offer = None
            wait_end = time.time() + 1.0
            while time.time() < wait_end and offer is None:
                if select.select([s], [], [], 0.1)[0]:
                    d = s.recv(2048)
                    if d[4:8] == xid and d[0] == 2:
                        offer = d
            if offer:
                req = bytearray(m)
                req += b"\x63\x82\x53\x63\x35\x01\x03\x32\x04" + offer[16:20] + b"\x36\x04" + b"\0\0\0\0" + b"\xff"
                # the server identifier (option 54) is taken from the OFFER
                opts, p = offer[240:], 0
                while p < len(opts) and opts[p] != 255:
                    if opts[p] == 0:
                        p += 1
                        continue
                    if opts[p] == 54:
                        req[-5:-1] = opts[p + 2:p + 6]
                    p += 2 + opts[p + 1]
                s.sendto(bytes(req), ("255.255.255.255", 67))
                counts.add("dhcp_offer")
                wait_end = time.time() + 1.0
                while time.time() < wait_end:
                    if select.select([s], [], [], 0.1)[0]:
                        d = s.recv(2048)
                        if d[4:8] == xid and b"\x35\x01\x05" in d[240:]:
                            counts.add("dhcp_ack")
                            break
            else:
                counts.add("dhcp_silent")
            i += 1

    threads = [threading.Thread(target=tftp_loop, args=(k,)) for k in range(20)]
    threads += [threading.Thread(target=http_loop, args=(k,)) for k in range(200)]
    threads += [threading.Thread(target=idle_holder), threading.Thread(target=dhcp_loop)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        t.join(max(1.0, end - time.time() + 90))
    print(json.dumps(counts.c), flush=True)


if __name__ == "__main__":
    main()
