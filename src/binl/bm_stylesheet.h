// The text-mode look of the Microsoft boot manager: its RT_HTML resource "BOOTMGR.XSL" edited
// with the menu title, written back as UTF-16, and the "MUI" resource removed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binl/asset_file.h"

namespace quilo::binl {

// Edits the stylesheet of the working copy at path (nothing when it is missing) for platform
// Efi32 or Efi64. 0 or -1 (logged).
int edit_stylesheet(const std::string& path, std::string_view menu_title, Platform platform);

// Local time written into the comment of the new body.
struct EditStamp {
  int month = 1, day = 1, year = 1970, hour = 0, minute = 0, second = 0, millisecond = 0;
};
EditStamp edit_stamp_now();

// The menu title (8-bit text) cut to 77 characters and centred in 79 spaces.
std::string centred_title(std::string_view title);

// The XML edit: the stylesheet's bytes (encoding detected) in, the edited stylesheet as UTF-16LE
// with a byte-order mark out. None, with the reason in *error, when it does not parse or one
// of the three paths does not select exactly one node.
std::optional<std::vector<uint8_t>> edit_stylesheet_xml(std::span<const uint8_t> xsl, std::string_view menu_title,
                                                        Platform platform, const EditStamp& stamp,
                                                        std::string* error = nullptr);

}  // namespace quilo::binl
