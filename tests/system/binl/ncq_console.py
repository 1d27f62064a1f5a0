"""Watches a console link for BINL records (message 113) and prints them as JSON on its last line.
Run inside the server's namespace:  ncq_console.py PORT PASSWORD COUNT WAIT
It prints "ready" once the link is up, then collects until COUNT records or WAIT seconds."""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
import console_link as link  # noqa: E402


def field(payload, start, size):
    return payload[start:start + size].split(b"\0", 1)[0].decode("latin-1")


def main():
    port, password, count, wait = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    s = link.connect(port)
    if not link.handshake(s, password):
        sys.exit("console refused")
    print("ready", flush=True)
    records = []
    deadline = time.time() + wait
    while len(records) < count and time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            code, payload = link.recv_frame(s)
        except socket.timeout:
            break
        if code == 113:
            records.append({"size": len(payload), "address": field(payload, 0, 16),
                            "tag": field(payload, 16, 40), "text": field(payload, 56, 500)})
    s.close()
    print(json.dumps(records), flush=True)


if __name__ == "__main__":
    main()
