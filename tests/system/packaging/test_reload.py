"""SIGHUP (systemctl reload): the settings file is read again and the services restart on it,
while a connected console stays connected."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import Quilo, binary, free_port, write_ini  # noqa: E402
from test_service_manager import NotifySocket, tftp_get  # noqa: E402


class RootFromSettings(Quilo):
    """An instance whose TFTP root comes from the settings file, not from -s."""

    def command(self):
        cmd = super().command()
        i = cmd.index("-s")
        return cmd[:i] + cmd[i + 2:]


class Reload(unittest.TestCase):
    def test_sighup_takes_a_new_root_and_keeps_the_console(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        port = free_port()
        q = RootFromSettings(env={"NOTIFY_SOCKET": notify.address}, log_level=9)
        self.addCleanup(shutil.rmtree, q.tmp, True)
        q.env.pop("QUILO_DIR", None)
        roots = {}
        for name in ("first", "second"):
            roots[name] = os.path.join(q.tmp, name)
            os.makedirs(roots[name])
            with open(os.path.join(roots[name], name + ".txt"), "w") as f:
                f.write(name)

        def settings(root):
            write_ini(q.ini, {"QUILO": {"QUILO_Services": 1, "QUILO_LogFile": q.log},
                              "TFTP": {"TFTP_Port": port, "TFTP_RootDirectory": root}})
        settings(roots["first"])
        q.start()
        self.addCleanup(q.stop)
        self.assertEqual(notify.receive(20), "READY=1")
        got = os.path.join(q.tmp, "got")
        self.assertTrue(tftp_get(port, "first.txt", got))
        self.assertFalse(tftp_get(port, "second.txt", got))

        # A console stays connected through the reload: it has spoken once its password proof
        # and first request arrived (a level 9 line each).
        spoken = q.log_text().count("bytes from console")
        log = subprocess.Popen([binary("quiloctl"), "-i", q.ini, "log"], env=q.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: log.poll() is None and log.kill())
        deadline = time.time() + 10
        while time.time() < deadline and q.log_text().count("bytes from console") == spoken:
            time.sleep(0.05)
        self.assertGreater(q.log_text().count("bytes from console"), spoken)

        settings(roots["second"])
        q.proc.send_signal(signal.SIGHUP)
        self.assertEqual(notify.receive(10), "RELOADING=1")
        self.assertEqual(notify.receive(20), "READY=1")
        self.assertIsNone(q.proc.poll())
        self.assertTrue(tftp_get(port, "second.txt", got))
        with open(got) as f:
            self.assertEqual(f.read(), "second")
        self.assertFalse(tftp_get(port, "first.txt", got))

        # The console saw the reload over the same link, and is still there.
        self.assertIsNone(log.poll(), "the console link was dropped")
        log.send_signal(signal.SIGINT)
        out, _ = log.communicate(timeout=10)
        log.stdout.close()
        self.assertIn("reloading " + q.ini, out)
        status = q.ctl("status").stdout.splitlines()
        self.assertEqual(status[0], "running 0x7001")
        q.proc.send_signal(signal.SIGTERM)
        self.assertEqual(q.proc.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
