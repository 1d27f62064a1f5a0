// Boot configuration data stores: the asset store _QUILO_\boot\bcd of a WIA_WDS head directory
// and the menu stores BM\MICROSOFT\EFI32|EFI64\bcd, written as registry hives from nothing.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace quilo::binl
