// The files the BINL add-on writes for people: the F1 help screen of the menus, the class
// readmes and the licence agreement.
#pragma once

#include <string>

#include "binl/menu_lines.h"

namespace quilo::binl {

// 445 bytes: 0x19 0x0C, then the screen with the menu's colour escapes (0x0F and two hex digits).
const std::string& f1_screen();
inline constexpr size_t kF1Size = 445;
// The banner every readme the add-on writes begins with (CRLF text).
extern const char kReadmeBanner[];
// QuiloReadme.txt of a class directory (CRLF text).
std::string class_readme(AssetClass c);
// QuiloEULA.txt (CRLF text).
const std::string& eula_text();

}  // namespace quilo::binl
