#!/usr/bin/env python3
"""Builds the embedded MAC vendor list from a manuf file: OUIs and 36-bit blocks with their
short names (at most 8 characters)."""
import re
import sys

src, dst = sys.argv[1], sys.argv[2]
line_rx = re.compile(r"^([0-9A-Fa-f]{2}(?:[:.-][0-9A-Fa-f]{2}){2}(?:[:.-][0-9A-Fa-f]{2}){3}/36|"
                     r"[0-9A-Fa-f]{2}(?:[:.-][0-9A-Fa-f]{2}){2})\s+(\S+)")
out = ["# Quilo embedded MAC vendor list",
       "# prefix  vendor: OUIs (3 bytes) and 36-bit blocks (6 bytes/36)",
       "# vendor names have fewer than 9 characters"]
try:
    with open(src, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = line_rx.match(line)
            if m:
                out.append("%s\t%s" % (m.group(1), m.group(2)[:8]))
except OSError:
    sys.stderr.write("manuf list %s not found: embedding an empty vendor list\n" % src)
with open(dst, "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
