"""SNTP service with ntpdig and hand-made requests: the host's time, version 3 replies,
silence for its own replies and for bad input."""
import re
import socket
import struct
import time
import unittest

from aux_topology import SERVER, ServingTestCase, assert_alive, probe

NTP_ERA = 2208988800


def request(version, tx_seconds=0x01020304, tx_fraction=0x0A0B0C0D, mode=3):
    return bytes([(version << 3) | mode]) + bytes(39) + struct.pack(">II", tx_seconds, tx_fraction)


class SntpTest(ServingTestCase):
    def ntpdig(self):
        r = self.net.client.exec(["ntpdig", "-t", "2", SERVER], check=False, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_ntpdig_gets_the_hosts_time(self):
        out = self.ntpdig()
        # "<date> <time> (+0000) +0.000123 +/- 0.000456 10.77.1.1 s10 no-leap"
        m = re.search(r"([+-]\d+\.\d+) \+/- \S+ %s s10 " % re.escape(SERVER), out)
        self.assertIsNotNone(m, out)
        self.assertLess(abs(float(m.group(1))), 1.0, out)  # same clock, millisecond resolution
        self.q.wait_log(r"SNTP Srv Inf: Client 10\.77\.1\.2 request")

    def test_reply_fields(self):
        cases = {"version 4 gets 3": (4, 3), "version 3": (3, 3), "version 1 kept": (1, 1)}
        for name, (version, want) in cases.items():
            with self.subTest(name):
                req = request(version, tx_fraction=0x0A0B0C00 + version)
                before = time.time()
                reply = probe(self.net.client, SERVER, 123, [req])[0]
                self.assertIsNotNone(reply)
                self.assertEqual(len(reply), 48)
                self.assertEqual(reply[0], (want << 3) | 4)
                self.assertEqual(reply[1], 10)  # stratum
                self.assertEqual(reply[12:16], socket.inet_aton(SERVER))  # first interface address
                self.assertEqual(reply[24:32], req[40:48])  # originate = our transmit time
                tx_seconds, tx_fraction = struct.unpack(">II", reply[40:48])
                self.assertEqual(reply[16:24], reply[40:48])
                self.assertEqual(reply[32:40], reply[40:48])
                sent = tx_seconds - NTP_ERA + tx_fraction / 2**32
                self.assertLess(abs(sent - before), 2.0)

    def test_own_reply_looped_back_is_not_answered(self):
        reply = probe(self.net.client, SERVER, 123, [request(3, tx_fraction=0x5555)])[0]
        self.assertIsNotNone(reply)
        as_client = bytes([(reply[0] & ~7) | 3]) + reply[1:]
        self.assertEqual(probe(self.net.client, SERVER, 123, [reply, as_client]), [None, None])

    def test_bad_input_gets_no_reply_and_the_service_keeps_serving(self):
        good = request(3)
        cases = {
            "3-byte packet": b"\x1b\x00\x00",
            "47 bytes": good[:47],
            "1500-byte datagram": good + bytes(1500 - 48),
            "server mode": request(3, mode=4),
            "wake up": b"wake up\0",
            "empty": b"",
        }
        replies = probe(self.net.client, SERVER, 123, list(cases.values()), timeout=0.5)
        for (name, _), reply in zip(cases.items(), replies):
            with self.subTest(name):
                self.assertIsNone(reply)
        assert_alive(self, self.q)
        self.ntpdig()


if __name__ == "__main__":
    unittest.main(verbosity=2)
