#include "records/boot_manager_strings.h"

#include <cstdio>

namespace quilo::dhcp {

// Each string has a default token followed by "6?", "7?" and "9?" tokens, the form the boot-file
// validators accept. Architectures 7 and 9 both get the EFI64 path. The microsoft string keeps
// Quilo's BIOS loader as its default.
BootManagerStrings boot_manager_strings(int mode) {
  BootManagerStrings s;
  char buf[1024];
  const char* bm = "\\BM\\PXEQUILO";
  const char* ms = "\\BM\\MICROSOFT";
  std::snprintf(buf, sizeof buf, "%s%s%s|6?%s%s%s|7?%s%s%s|9?%s%s%s", bm, "\\BIOS", "\\pxequilo.0",
                bm, "\\EFI32", "\\pxequilo.efi", bm, "\\EFI64", "\\pxequilo.efi", bm, "\\EFI64",
                "\\pxequilo.efi");
  s.pxequilo = buf;
  std::snprintf(buf, sizeof buf, "%s%s%s|6?%s%s%s|7?%s%s%s|9?%s%s%s", bm, "\\BIOS", "\\pxequilo.0",
                ms, "\\EFI32", "\\bootmgfw.efi", ms, "\\EFI64", "\\bootmgfw.efi", ms, "\\EFI64",
                "\\bootmgfw.efi");
  s.microsoft = buf;
  // In every other mode option252 stays empty.
  if (mode == 2 || mode == 3) {
    std::snprintf(buf, sizeof buf, "252|6?%s%s%s|7?%s%s%s|9?%s%s%s", ms, "\\EFI32", "\\bcd", ms,
                  "\\EFI64", "\\bcd", ms, "\\EFI64", "\\bcd");
    s.option252 = buf;
  }
  // Any mode other than 1 takes the microsoft string, modes 2 and 3 included.
  s.current = mode == 1 ? s.pxequilo : s.microsoft;
  return s;
}

}  // namespace quilo::dhcp
