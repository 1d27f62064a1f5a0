"""The console records of the DNS (112), SNTP (117) and SYSLOG (107) services, as a console
connected over the console link receives them."""
import os
import subprocess
import time
import unittest

from aux_topology import (CLIENT, MULTI_NAME, MULTI_ON_SUBNET, SERVER, SNTP_REQUEST, Topology,
                          probe, require_root, start_serving)
from quilo_harness import BIN
from test_dns import query

WATCH = os.path.join(BIN, "..", "tests", "aux_console_watch")


def text16(s):
    return s.encode() + bytes(16 - len(s))


class ConsoleNoticeTest(unittest.TestCase):
    def test_records_reach_the_console(self):
        require_root()
        if not os.path.exists(WATCH):
            self.skipTest("aux_console_watch is not built")
        syslog = b"<13>notice caf\xc3\xa9"
        with Topology() as net:
            q = start_serving(net)
            watch = net.server.popen([WATCH, "-i", q.ini, "25"], env=q.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                # Keep the services busy until the console has connected and seen each kind.
                os.set_blocking(watch.stdout.fileno(), False)
                out = b""
                deadline = time.time() + 22
                while time.time() < deadline:
                    probe(net.client, SERVER, 53, [query(MULTI_NAME)], 0.2)
                    probe(net.client, SERVER, 123, [SNTP_REQUEST], 0.2)
                    probe(net.client, SERVER, 514, [syslog], 0.01)
                    out += watch.stdout.read() or b""
                    codes = {line.split()[0] for line in out.splitlines() if b" " in line}
                    if {b"107", b"112", b"117"} <= codes:
                        break
                    time.sleep(0.2)
            finally:
                watch.terminate()
                rest, err = watch.communicate(timeout=10)
                out += rest or b""
                q.stop()
                q.__exit__(None, None, None)
        records = {}
        for line in out.decode().splitlines():
            parts = line.split()
            if len(parts) == 2:
                records.setdefault(int(parts[0]), bytes.fromhex(parts[1]))
        self.assertEqual(set(records), {107, 112, 117}, out.decode() + err.decode())

        dns = records[112]
        self.assertEqual(len(dns), 1089)
        self.assertEqual(dns[:1025], MULTI_NAME.encode() + bytes(1025 - len(MULTI_NAME)))
        self.assertEqual(dns[1025:1041], text16(MULTI_ON_SUBNET))
        self.assertEqual(dns[1041:], bytes(48))

        self.assertEqual(records[117], text16(CLIENT))

        cleaned = b"<13>notice caf.."
        self.assertEqual(records[107], text16(CLIENT) + cleaned + b"\0")
        self.assertEqual(len(records[107]), len(cleaned) + 17)


if __name__ == "__main__":
    unittest.main(verbosity=2)
