// Boot configuration data stores: the asset store _QUILO_\boot\bcd of a WIA_WDS head directory
// and the menu stores BM\MICROSOFT\EFI32|EFI64\bcd, written as registry hives from nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binl/asset_file.h"

namespace quilo::binl {

inline constexpr char kStoreName[] = "QuiloBCD";

// "QUILO_WIA_PATH=\\<computer>\WIA_WDS_SHARE\<head>": the share handed to Windows PE.
std::string share_option_text(std::string_view computer, std::string_view head);

// Writes the store of one asset at store_path (a POSIX path). wim_path and sdi_path are paths
// relative to the TFTP root beginning with a backslash. 0, or -1 when it cannot be created.
int build_asset_store(const std::string& store_path, const std::string& wim_path,
                      const std::string& load_options, const std::string& sdi_path);

struct MenuStoreInputs {
  std::string root;        // TFTP root
  std::string menu_path;   // the platform's menu file (POSIX path)
  std::string store_path;  // BM/MICROSOFT/EFI32/bcd or .../EFI64/bcd (POSIX path)
  std::string temp_dir;
  std::string computer;
  int bm_mode = 1;
};
// Rebuilds the menu store of an EFI platform from its menu (nothing for a path naming neither
// EFI32 nor EFI64). 0 or -1. In mode 2 it edits the stylesheet of the platform's working copy
// of the Microsoft boot manager; *stylesheet_failed is set when that edit failed (the run then
// marks the EFI boot-file slots missing).
int build_menu_store(const MenuStoreInputs& in, bool* stylesheet_failed);
// The same with the processor bit of a boot image (a WIM file on disk) given by processor_of.
int build_menu_store(const MenuStoreInputs& in, bool* stylesheet_failed,
                     const std::function<uint32_t(const std::string&)>& processor_of);

// UTF-8 as UTF-16LE, without a terminating NUL. A byte that starts no valid UTF-8 sequence
// stands for the character of the same number.
std::vector<uint8_t> utf16le(std::string_view utf8);

// The device blob of a RAM disk booted from the WIM at wim_path (2n + 142 bytes for a path of
// n UTF-16 units).
std::vector<uint8_t> ramdisk_device_blob(std::string_view wim_path);
// The device blob of the boot device that holds the SDI file (88 bytes).
std::vector<uint8_t> boot_device_blob();

// The GUID of the menu store's loader number i (from 1).
std::string menu_loader_guid(int number);
// " %2d) %s" of number and label, cut to 63 characters and "..." when longer than 64.
std::string menu_loader_description(int number, std::string_view label);
// Whether a boot image of this processor bit (kProcX86, kProcX64) is listed in the menu store
// of an EFI platform.
bool menu_store_lists(Platform platform, uint32_t processor);

// A visible WIA_WDS entry of a menu: the head directory named by its LABEL line and the text
// of its MENU LABEL line after the hotkey. Entries without a MENU LABEL line are left out.
struct MenuStoreEntry {
  std::string head;
  std::string label;
};
std::vector<MenuStoreEntry> menu_store_entries(std::string_view menu_file);
// The text after MENU TITLE of the first title line, or the default EFI menu title.
std::string menu_store_title(std::string_view menu_file);

}  // namespace quilo::binl
