"""A RIS text-mode setup stand-in: sends network-card queries (NCQ) to port 4011 and reports the
answers as JSON on its last output line. Run inside the client's network namespace.

    ncq_client.py SERVER query VENDOR DEVICE ORISRC WAIT [COMPARE]
        one query; prints {"replies": [hex, ...]} of what came back within WAIT seconds
    ncq_client.py SERVER raw HEX WAIT
        one datagram of the given bytes; prints {"replies": [hex, ...]} as above
    ncq_client.py SERVER burst COUNT VENDOR DEVICE ORISRC WAIT
        COUNT queries from one socket as fast as it sends them, then collects answers for up to
        WAIT seconds; prints {"sent": n, "replies": n, "positive": n}
"""
import json
import socket
import struct
import sys
import time

PORT = 4011


def ncq(vendor, device, ori, compare=None):
    ori = ori.encode("latin-1")
    body = bytearray(54)
    body[0:4] = b"\x81NCQ"
    struct.pack_into("<HH", body, 36, vendor, device)
    struct.pack_into("<H", body, 52, len(ori) + 1 if compare is None else compare)
    return bytes(body) + ori + b"\x00"


def open_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("0.0.0.0", 0))
    return s


def collect(s, wait, until=None):
    out = []
    deadline = time.time() + wait
    while time.time() < deadline:
        s.settimeout(max(0.01, deadline - time.time()))
        try:
            data, _ = s.recvfrom(65535)
        except socket.timeout:
            break
        except OSError:
            continue
        out.append(data)
        if until is not None and len(out) >= until:
            break
    return out


def main():
    server, mode = sys.argv[1], sys.argv[2]
    s = open_socket()
    if mode == "query":
        vendor, device, ori, wait = int(sys.argv[3], 16), int(sys.argv[4], 16), sys.argv[5], float(sys.argv[6])
        compare = int(sys.argv[7]) if len(sys.argv) > 7 else None
        s.sendto(ncq(vendor, device, ori, compare), (server, PORT))
        replies = collect(s, wait, until=1)
        print(json.dumps({"replies": [r.hex() for r in replies]}))
    elif mode == "raw":
        s.sendto(bytes.fromhex(sys.argv[3]), (server, PORT))
        replies = collect(s, float(sys.argv[4]), until=1)
        print(json.dumps({"replies": [r.hex() for r in replies]}))
    elif mode == "burst":
        count, vendor, device, ori, wait = (int(sys.argv[3]), int(sys.argv[4], 16), int(sys.argv[5], 16),
                                            sys.argv[6], float(sys.argv[7]))
        msg = ncq(vendor, device, ori)
        sent = 0
        for _ in range(count):
            try:
                s.sendto(msg, (server, PORT))
                sent += 1
            except OSError:
                pass
        replies = collect(s, wait, until=count)
        positive = sum(1 for r in replies if len(r) > 12)
        print(json.dumps({"sent": sent, "replies": len(replies), "positive": positive}))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
