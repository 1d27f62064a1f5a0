#!/usr/bin/env python3
"""quiloctl boot-manager: a headless service gets what the settings window gives when the BINL
add-on is switched on (the mode's boot files in DHCP_BootFile), saved in its settings file."""
import unittest

from quilo_harness import Quilo

MICROSOFT = ("\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\MICROSOFT\\EFI32\\bootmgfw.efi|"
             "7?\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi|9?\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi")
LOADERS = ("\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\PXEQUILO\\EFI32\\pxequilo.efi|"
           "7?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi|9?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi")


def dhcp_settings(q):
    lines = q.ctl("settings", "get", "dhcp").stdout.splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


class BootManagerCommand(unittest.TestCase):
    def test_mode_sets_the_boot_file_and_is_kept(self):
        with Quilo(settings={"QUILO": {"QUILO_Services": "1"}}) as q:
            out = q.ctl("boot-manager", "2").stdout
            self.assertEqual(out, "DHCP_BINL_BM_Mode=2\nDHCP_BootFile=%s\n" % MICROSOFT)
            got = dhcp_settings(q)
            self.assertEqual((got["DHCP_BINL_BM_Mode"], got["DHCP_BootFile"]), ("2", MICROSOFT))
            with open(q.ini) as f:
                self.assertIn("DHCP_BootFile=" + MICROSOFT, f.read())
            # Without a mode the stored one is used again.
            self.assertIn("DHCP_BINL_BM_Mode=2\n", q.ctl("boot-manager").stdout)
            self.assertEqual(q.ctl("boot-manager", "1").stdout,
                             "DHCP_BINL_BM_Mode=1\nDHCP_BootFile=%s\n" % LOADERS)
            for wrong in ("0", "4", "22", "x"):
                with self.subTest(mode=wrong):
                    r = q.ctl("boot-manager", wrong, check=False)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("boot-manager takes the mode 1, 2 or 3", r.stderr)
            self.assertEqual(dhcp_settings(q)["DHCP_BootFile"], LOADERS)


if __name__ == "__main__":
    unittest.main()
