"""`quilo --console` on a virtual X display beside a running headless service: its window
titled "Quilo v3.2.0" appears, it holds the console link (quiloctl is refused meanwhile), and
once it is gone quiloctl connects again."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from quilo_harness import Quilo, binary, free_port


def wait_until(cond, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return False


class Xvfb:
    """An X server of the test's own on the first free display number from 90."""

    def __enter__(self):
        for n in range(90, 140):
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            self.display = ":%d" % n
            self.proc = subprocess.Popen(["Xvfb", self.display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or self.proc.poll() is not None, 10):
                if self.proc.poll() is None:
                    return self
            self._stop()
        raise unittest.SkipTest("no free X display")

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def __exit__(self, *exc):
        self._stop()
        return False

    def window_titles(self):
        r = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"],
                           capture_output=True, text=True, timeout=10)
        return r.stdout


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwininfo"), "Xvfb and xwininfo (x11-utils) needed")
class ConsoleUnderXvfb(unittest.TestCase):
    def test_console_holds_the_link_until_it_closes(self):
        settings = {"QUILO": {"QUILO_Services": 1}, "TFTP": {"TFTP_Port": free_port()}}
        with Xvfb() as x, Quilo(settings=settings) as q:
            env = dict(q.env)
            env["DISPLAY"] = x.display
            env["QT_QPA_PLATFORM"] = "xcb"
            env.pop("WAYLAND_DISPLAY", None)
            # libxkbcommon-x11 hands strndup a keymap name that is not NUL-terminated within the
            # buffer (strndup stops at n); the strict string check reports that as an overflow
            # inside the library. Our own code keeps every other check.
            asan = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("strict_string_checks")]
            env["ASAN_OPTIONS"] = ":".join(asan + ["strict_string_checks=0"])
            log = open(os.path.join(q.tmp, "console.txt"), "wb")
            console = subprocess.Popen([binary("quilo"), "--console", "-i", q.ini], env=env,
                                       stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                shown = wait_until(lambda: console.poll() is not None or "Quilo v3.2.0" in x.window_titles(), 30, 0.2)
                self.assertIsNone(console.poll(), "console exited: %s" % open(log.name, "rb").read())
                self.assertTrue(shown, "no window titled Quilo:\n" + x.window_titles())
                # Only one console at a time: quiloctl is refused while the window holds the link.
                r = q.ctl("status", check=False)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("Can't connect to the service", r.stderr + r.stdout)
                # The service keeps running while the window is open.
                self.assertIsNone(q.proc.poll())
            finally:
                if console.poll() is None:
                    console.send_signal(signal.SIGTERM)
                    try:
                        console.wait(10)
                    except subprocess.TimeoutExpired:
                        console.kill()
                        console.wait(5)
                log.close()
            # The window is gone, the service listens again and a console connects.
            self.assertTrue(wait_until(lambda: q.ctl("status", check=False).returncode == 0, 15, 0.3),
                            q.ctl("status", check=False).stderr)
            self.assertIsNone(q.proc.poll())


if __name__ == "__main__":
    unittest.main()
