// The text-mode look of the Microsoft boot manager: its RT_HTML resource "BOOTMGR.XSL" edited
// with the menu title, written back as UTF-16, and the "MUI" resource removed.
#pragma once

#include <string>
#include <string_view>

#include "binl/asset_file.h"

namespace quilo::binl {

// Edits the stylesheet of the working copy at path (nothing when it is missing) for platform
// Efi32 or Efi64. 0 or -1 (logged).
int edit_stylesheet(const std::string& path, std::string_view menu_title, Platform platform);

}  // namespace quilo::binl
