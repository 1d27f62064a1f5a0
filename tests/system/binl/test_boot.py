"""Real network boots through the generated menus (see boot_vm.py): SeaBIOS + iPXE and OVMF each
boot the Debian kernel of an NWA_PXE asset from the menu, and on BIOS the menu chains to a second
PXE boot program through pxechn.c32. One machine at a time, each bounded."""
import unittest

import boot_vm


class MenuBoot(unittest.TestCase):
    def run_boot(self, efi, chain=False):
        gone = boot_vm.missing(efi)
        if gone:
            self.skipTest("missing: %s" % ", ".join(gone))
        # One more boot only when the machine failed by itself after the whole kernel left
        # Quilo (a firmware or kernel-stub failure under emulation, not a server fault).
        for _ in range(2):
            ok, serial, log = boot_vm.boot(efi=efi, timeout=240, chain=chain)
            if ok or not boot_vm.client_failed_after_kernel(serial, log):
                break
            print("the machine failed after the whole kernel was sent; booting once more")
        self.assertTrue(ok, "serial:\n%s\nlog:\n%s" % (serial[-3000:], log[-6000:]))
        return log

    def test_bios_boots_the_kernel_from_the_menu(self):
        log = self.run_boot(False)
        self.assertIn("<\\BM\\PXEQUILO\\BIOS\\pxequilo.cfg\\menu.def>: sent", log)

    def test_efi_boots_the_kernel_from_the_menu(self):
        log = self.run_boot(True)
        self.assertIn("<\\BM\\PXEQUILO\\EFI64\\pxequilo.cfg\\menu.def>: sent", log)

    def test_bios_menu_chains_a_second_pxe_program(self):
        log = self.run_boot(False, chain=True)
        self.assertIn("<\\BM\\PXEQUILO\\BIOS\\pxechn.c32>: sent", log)


if __name__ == "__main__":
    unittest.main()
