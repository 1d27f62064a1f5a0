"""bash completion for quiloctl: what it offers at each point of a command line, and that it
offers exactly the commands that quiloctl has."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from quilo_harness import SOURCE, binary  # noqa: E402

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
SCRIPT = os.path.join(SOURCE, "packaging", "completion", "quiloctl")


def complete(line):
    """The words that completion offers at the end of line."""
    words = line.split(" ")
    program = """
source %s
source %s
COMP_WORDS=(%s)
COMP_CWORD=%d
COMP_LINE=%s
COMP_POINT=${#COMP_LINE}
_quiloctl quiloctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%%s\\n' "${COMPREPLY[@]}"
""" % (BASH_COMPLETION, SCRIPT, " ".join("'%s'" % w for w in words), len(words) - 1,
       "'%s'" % line)
    r = subprocess.run(["bash", "-c", program], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return sorted(w for w in r.stdout.split("\n") if w)


@unittest.skipUnless(os.path.isfile(BASH_COMPLETION), "bash-completion is not installed")
class Completion(unittest.TestCase):
    def test_offers(self):
        cases = [
            ("quiloctl st", ["start", "status", "stop"]),
            ("quiloctl -i x.ini su", ["suspend"]),
            ("quiloctl --port 2000 le", ["lease-delete", "leases"]),
            ("quiloctl --", ["--password", "--port", "--trace"]),
            ("quiloctl settings ", ["get", "set"]),
            ("quiloctl -i x.ini settings get ", ["dhcp", "global"]),
            ("quiloctl settings set ", []),
            ("quiloctl status ", []),
            ("quiloctl --password ", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(complete(line), expected)

    def test_every_command_of_quiloctl(self):
        usage = subprocess.run([binary("quiloctl")], capture_output=True, text=True,
                               timeout=10).stderr
        listed = usage[usage.index("commands:") + len("commands:"):]
        # "settings get [global|dhcp] | settings set ..." name the command "settings" twice.
        commands = {part.split()[0] for part in re.split(r"\|(?![^\[]*\])", listed) if part.split()}
        self.assertIn("status", commands)
        self.assertEqual(complete("quiloctl "), sorted(commands))


if __name__ == "__main__":
    unittest.main(verbosity=2)
