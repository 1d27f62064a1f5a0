// Any bytes as a menu file read by the store builder: the WIA_WDS entries it lists name a head
// directory (no separator, never "." or ".."), their labels and the title come from the input,
// and the texts built from them keep their shapes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binl/bcd_store.h"

using namespace quilo::binl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int number = 0;
  for (const MenuStoreEntry& e : menu_store_entries(text)) {
    if (e.head.empty() || e.head == "." || e.head == ".." ||
        e.head.find_first_of("\\/ \t\r\n") != std::string::npos)
      __builtin_trap();
    if (text.find(e.head) == std::string::npos || text.find(e.label) == std::string::npos) __builtin_trap();
    const std::string d = menu_loader_description(++number % 100, e.label);
    // At most 64 characters, or 63 and "..." (a character being up to 4 UTF-8 bytes).
    if (d.size() > 4 * 63 + 3) __builtin_trap();
    const std::vector<uint8_t> blob = ramdisk_device_blob("\\WIA_WDS\\" + e.head + "\\" + e.label);
    if (blob.size() < 144 || blob.size() % 2 != 0) __builtin_trap();
  }
  const std::string title = menu_store_title(text);
  if (title != "Quilo v3.2.0 multi-OS PXE Boot/Install EFI Menu" && text.find(title) == std::string::npos)
    __builtin_trap();
  return 0;
}
