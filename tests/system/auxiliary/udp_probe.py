"""Sends UDP datagrams to one address and prints each reply as hex, or "-" when none came
within the timeout. Run inside a test namespace: udp_probe.py ADDRESS PORT TIMEOUT HEX..."""
import socket
import sys


def main():
    address, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    for payload in sys.argv[4:]:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(bytes.fromhex(payload), (address, port))
            try:
                data, _ = s.recvfrom(65535)
                print(data.hex() if data else "-")
            except (socket.timeout, ConnectionRefusedError):
                print("-")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
