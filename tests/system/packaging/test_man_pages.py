"""The manual pages: each renders with man -l without a groff warning, and quilo.ini(5) names
every setting with the default that the real program has."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import Quilo  # noqa: E402

MAN = os.environ.get("QUILO_MAN", "")
PAGES = ["quilo.8", "quiloctl.8", "quilo-tftp.1", "quilo.ini.5"]
ENV = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="100", MAN_KEEP_FORMATTING="0")


def render(page):
    """man -l with every groff warning on (groff -ww): (exit code, text, warnings)."""
    r = subprocess.run(["man", "--warnings=w", "-l", os.path.join(MAN, page)], env=ENV,
                       capture_output=True, text=True, timeout=60)
    # Piped, man still overstrikes bold and underlined letters: keep the letters.
    return r.returncode, re.sub(".\b", "", r.stdout), r.stderr


@unittest.skipUnless(MAN and os.path.isdir(MAN) and shutil.which("man"),
                     "manual pages not built (scdoc missing at configure time) or man missing")
class ManPages(unittest.TestCase):
    def test_each_page_renders_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page):
                rc, text, warnings = render(page)
                self.assertEqual(rc, 0, warnings)
                self.assertEqual(warnings, "")
                name = page.rsplit(".", 1)[0]
                self.assertRegex(text, r"^%s\(%s\)" % (re.escape(name.upper()), page[-1]))
                self.assertRegex(text, r"\nNAME\n\s+%s - " % re.escape(name))
                self.assertNotIn("@", text.replace("quilo@", ""))  # every path was filled in
                # groff itself, every warning on, no output: nothing to say either.
                g = subprocess.run(["groff", "-ww", "-man", "-z", os.path.join(MAN, page)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((g.returncode, g.stderr), (0, ""))

    def test_settings_page_names_every_key_with_its_default(self):
        _, text, _ = render("quilo.ini.5")
        documented = {}
        for m in re.finditer(r"^\s+([A-Za-z_0-9, ]+) \((integer|text, up to \d+ characters); "
                             r"default: ([^)]*)\)$", text, re.M):
            for key in m.group(1).split(", "):
                documented[key.strip()] = "" if m.group(3) == "empty" else m.group(3)
        # The defaults as the program has them: a settings file with nothing but the log file.
        with Quilo() as q:
            out = q.ctl("settings", "get").stdout
        actual = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        for key in ("working_directory", "log_level", "QUILO_LogFile"):
            actual.pop(key)
        self.assertGreaterEqual(len(actual), 69)
        for key, value in sorted(actual.items()):
            with self.subTest(key=key):
                self.assertIn(key, documented)
                self.assertEqual(documented[key], value)
        self.assertEqual(documented["QUILO_LogFile"], "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
