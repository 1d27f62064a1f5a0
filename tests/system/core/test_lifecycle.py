"""Start-up, the console commands through quiloctl, settings, log file, hand-over and stop."""
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import Quilo, binary, free_port, free_tcp_port  # noqa: E402

STAMP = r"\[\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] "
NAMES = {0x0001: "TFTP", 0x0004: "DHCP", 0x0008: "SYSLOG", 0x0010: "SNTP", 0x0020: "DNS",
         0x0040: "FTP", 0x0080: "HTTP", 0x0100: "PDHCP", 0x0200: "BINL", 0x0400: "NFS"}


def available_bits(q, wanted):
    """The wanted bits of services that this build has (the others log that they are not)."""
    bits = 0
    for bit, name in NAMES.items():
        if wanted & bit and ("the %s service is not available in this build" % name) not in q.log_text():
            bits |= bit
    return bits


class Lifecycle(unittest.TestCase):
    def test_status_suspend_start_and_sigterm(self):
        tftp, http = free_port(), free_tcp_port()
        settings = {"QUILO": {"QUILO_Services": 0x81},
                    "TFTP": {"TFTP_Port": tftp}, "HTTP": {"HTTP_Port": http}}
        with Quilo(settings, log_level=9) as q:
            # The services started in the background may still be coming up.
            deadline = time.time() + 10
            expected = 0x7000 | available_bits(q, 0x81)
            while time.time() < deadline and q.running_mask() != expected:
                time.sleep(0.1)
            out = q.ctl("status").stdout.splitlines()
            self.assertEqual(out[0], "running 0x%04X" % expected)
            self.assertEqual(out[1:4], ["Console", "Registry", "Scheduler"])
            self.assertEqual(q.ctl("suspend").stdout.splitlines()[0], "running 0x7000")
            self.assertEqual(q.running_mask(), 0x7000)
            self.assertEqual(q.ctl("start").stdout.splitlines()[0], "running 0x%04X" % expected)
            # Log file: every line stamped and ended by CRLF.
            raw = open(q.log, "rb").read().decode("latin-1")
            self.assertIn("received 5 bytes from console", raw)
            for line in raw.split("\r\n")[:-1]:
                if line.startswith("["):
                    self.assertRegex(line, "^" + STAMP)
            self.assertTrue(raw.endswith("\r\n"))
            t0 = time.time()
            q.proc.send_signal(signal.SIGTERM)
            self.assertEqual(q.proc.wait(5), 0)
            self.assertLess(time.time() - t0, 3.0)

    def test_settings_set_is_saved_privately_and_nfs_kept(self):
        with Quilo({"NFS": {"NFS_RootDir": "/srv/hand-edited"}}) as q:
            q.ctl("settings", "set", "TFTP_Port=6970", "HTTP_DefaultPage=", "TFTP_LocalIP=127.0.0.1")
            # The Registry thread writes shortly after.
            deadline = time.time() + 5
            text = ""
            while time.time() < deadline:
                text = open(q.ini).read()
                if "TFTP_Port=6970" in text:
                    break
                time.sleep(0.05)
            self.assertIn("TFTP_Port=6970", text)
            self.assertIn("TFTP_LocalIP=127.0.0.1", text)
            self.assertIn("NFS_RootDir=/srv/hand-edited", text)
            self.assertNotIn("NFS_Version", text)  # NFS settings are never written
            self.assertEqual(stat.S_IMODE(os.stat(q.ini).st_mode), 0o600)
            self.assertFalse([f for f in os.listdir(q.tmp) if ".tmp." in f])
            got = dict(l.split("=", 1) for l in q.ctl("settings", "get").stdout.splitlines())
            self.assertEqual(got["TFTP_Port"], "6970")
            self.assertEqual(got["HTTP_DefaultPage"], "")
            self.assertEqual(q.ctl("settings", "set", "NoSuchKey=1", check=False).returncode, 1)
            saved = open(q.ini).read()
        # An empty default page is absent: the next start has the default again.
        q2 = Quilo()
        with open(q2.ini, "w") as f:
            f.write(saved)
        with q2:
            got = dict(l.split("=", 1) for l in q2.ctl("settings", "get").stdout.splitlines())
            self.assertEqual(got["HTTP_DefaultPage"], "index.htm")
            self.assertEqual(got["TFTP_Port"], "6970")

    def test_dhcp_settings_as_keys(self):
        with Quilo({"DHCP": {"DHCP_IP_Pool": "10.5.0.100", "DHCP_PoolSize": 25}}) as q:
            out = q.ctl("settings", "get", "dhcp").stdout
            if out.startswith("record_size="):
                self.skipTest("DHCP is not in this build")
            got = dict(l.split("=", 1) for l in out.splitlines())
            self.assertEqual(got["DHCP_IP_Pool"], "10.5.0.100")
            self.assertEqual(got["DHCP_PoolSize"], "25")
            self.assertIn("DHCP_Option10", got)

    def test_working_directory_and_listing(self):
        with Quilo() as q:
            other = os.path.join(q.tmp, "other")
            os.makedirs(other)
            with open(os.path.join(other, "pxelinux.0"), "wb") as f:
                f.write(b"x" * 1234)
            self.assertEqual(q.ctl("cwd").stdout.strip(), os.path.realpath(q.root))
            self.assertEqual(q.ctl("cwd", other).stdout.strip(), os.path.realpath(other))
            self.assertEqual(q.ctl("cwd", "/does/not/exist").stdout.strip(), os.path.realpath(other))
            lines = q.ctl("dir").stdout.splitlines()
            self.assertEqual(len(lines), 1)
            name, date, size = lines[0].split("\t")
            self.assertEqual((name, size), ("pxelinux.0", "1234"))
            self.assertLessEqual(len(date), 8)

    def test_failed_save_is_reported_to_the_console_and_service_goes_on(self):
        # Read-only media and a full disk: quiloctl exits non-zero with the reason, the file on
        # disk keeps its old content, and the services go on.
        for case in ("read-only", "full"):
            with self.subTest(case=case):
                q = Quilo()
                media = os.path.join(q.tmp, "media")
                os.makedirs(media)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", media]).returncode != 0:
                    self.skipTest("cannot mount a tmpfs here")
                try:
                    ini = os.path.join(media, "Quilo.ini")
                    with open(q.ini) as src, open(ini, "w") as dst:
                        dst.write(src.read())
                    with open(ini) as f:
                        before = f.read()
                    if case == "read-only":
                        subprocess.run(["mount", "-o", "remount,ro", media], check=True)
                    else:
                        # Fill what is left, to the last block.
                        fd = os.open(os.path.join(media, "filler"), os.O_WRONLY | os.O_CREAT)
                        try:
                            for _ in range(256):
                                os.write(fd, b"\0" * 4096)
                        except OSError:
                            pass
                        finally:
                            os.close(fd)
                    q.ini = ini
                    with q:
                        r = q.ctl("settings", "set", "TFTP_Port=7000", check=False)
                        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                        self.assertIn("the settings were not saved", r.stderr)
                        self.assertIn("Quilo couldn't save Quilo.ini", r.stderr)
                        reason = "Read-only file system" if case == "read-only" else "No space left on device"
                        self.assertIn(reason, r.stderr)
                        q.wait_log(r"Thread Err: can not write the settings file <%s>: %s"
                                   % (re.escape(ini), reason))
                        self.assertEqual(q.running_mask(), 0x7000)
                        with open(ini) as f:
                            self.assertEqual(f.read(), before)
                        self.assertEqual([n for n in os.listdir(media) if ".tmp." in n], [])
                finally:
                    subprocess.run(["umount", "-l", media])

    def test_second_start_hands_over_and_kill_stops(self):
        with Quilo() as q:
            second = subprocess.run(q.command(), env=q.env, capture_output=True, text=True, timeout=20)
            self.assertEqual(second.returncode, 0)
            self.assertIn("Quilo is already running", second.stderr)
            self.assertIsNone(q.proc.poll())
            # Another settings file runs side by side.
            with Quilo() as other:
                self.assertEqual(other.running_mask() & 0x7000, 0x7000)
            kill = subprocess.run(q.command() + ["-kill"], env=q.env, capture_output=True,
                                  text=True, timeout=20)
            self.assertEqual(kill.returncode, 0)
            self.assertEqual(q.proc.wait(5), 0)

    def test_stop_command_ends_the_process(self):
        with Quilo() as q:
            q.ctl("stop")
            self.assertEqual(q.proc.wait(5), 0)

    def test_udp_port_in_use_gives_the_bind_error(self):
        port = free_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", port))
        try:
            with Quilo({"QUILO": {"QUILO_Services": 1}, "TFTP": {"TFTP_Port": port}}) as q:
                if "the TFTP service is not available in this build" in q.log_text():
                    self.skipTest("TFTP is not in this build")
                q.wait_log(r"Error 98\nAddress already in use\n\nQuilo can not bind the TFTP port\n"
                           r"an application is already listening on this port")
                self.assertEqual(q.running_mask(), 0x7000)
        finally:
            holder.close()

    def test_console_port_taken_and_passwords(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", 1994))
            holder.listen(1)
        except OSError:
            holder.close()
            holder = None  # taken already: the case under test holds anyway
        try:
            # console_port=0: the default port, which is taken.
            with Quilo({"QUILO": {"QUILO_ConsolePassword": "s3cret"}}, console_port=0) as q:
                self.assertNotEqual(q.console_port(), 1994)
                self.assertEqual(q.running_mask(), 0x7000)
                bad = q.ctl("--password", "wrong", "status", check=False)
                self.assertEqual(bad.returncode, 2)
                self.assertIn("Bad Password", bad.stderr)
                time.sleep(1.2)  # the service listens again after a second
                self.assertEqual(q.running_mask(), 0x7000)
        finally:
            if holder:
                holder.close()

    def test_one_console_at_a_time(self):
        with Quilo() as q:
            log = subprocess.Popen([binary("quiloctl"), "-i", q.ini, "log"], env=q.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                time.sleep(1.0)
                r = q.ctl("status", check=False)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Can't connect to the service", r.stderr)
            finally:
                log.send_signal(signal.SIGTERM)
                log.wait(5)
            q.wait_ready()


if __name__ == "__main__":
    unittest.main(verbosity=2)
