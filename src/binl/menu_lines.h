// Boot menus in the SYSLINUX syntax as a list of lines: the line kinds and marks, the generated
// header and entries, the editor that confirms, refreshes, hides, unhides and removes asset
// entries while keeping the user's lines byte for byte, and the numbering of entries and
// submenus. Functions over their inputs only; menu_file reads and writes the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "binl/asset_file.h"

namespace quilo::binl {

enum LineKind : int {
  kLineOther = 0,
  kLineEntry = 1,      // LABEL
  kLineLabel = 2,      // MENU LABEL
  kLineSubBegin = 4,   // MENU BEGIN
  kLineSubEnd = 8,     // MENU END
  kLineSeparator = 16, // MENU SEPARATOR
  kLineTitle = 32,     // MENU TITLE
};

// Marks of entry starts while a menu is edited.
enum EntryMark : int {
  kMarkNone = 0,
  kMarkConfirmed = 2,  // a head directory confirms it
  kMarkAsset = 4,      // an asset entry: removed unless confirmed
  kMarkOff = 8,        // its head directory is switched off: hidden
  kMarkUser = 16,      // the user's own: kept as it is
};

struct MenuLine {
  std::string text;  // with its own line end
  int kind = kLineOther;
  int mark = kMarkNone;
};
using MenuLines = std::vector<MenuLine>;

inline constexpr size_t kMenuLineMax = 5119;
inline constexpr size_t kEscapedLabelMax = 399;

int classify_menu_line(std::string_view line);
// Splits a file into classified lines (each up to and including its LF, at most 5119 bytes).
MenuLines split_menu_lines(std::string_view file);
std::string join_menu_lines(const MenuLines& lines);

enum class AssetClass : int { WiaRis = 0, WiaWds = 1, NwaPxe = 2 };
inline constexpr const char* kClassNames[] = {"WIA_RIS", "WIA_WDS", "NWA_PXE"};
inline const char* class_name(AssetClass c) { return kClassNames[static_cast<int>(c)]; }

// The entry label of an asset: class, backslash, head directory, backslash.
std::string entry_label(AssetClass c, std::string_view head);
// The label as a literal inside a regular expression; false when the result would exceed
// 399 characters.
bool escape_label(std::string_view label, std::string* out);

// A head directory as the menus see it for one platform.
struct MenuAsset {
  AssetClass cls = AssetClass::NwaPxe;
  std::string head;          // the directory's name (with off_ when switched off)
  bool off = false;          // switched off: its entry (named without off_) is hidden
  bool has_file = false;     // its asset file exists
  bool load_failed = false;  // its asset file exists but could not be read
  bool listed = false;       // it has an entry on this platform (file sound, platform fits,
                             // NWA_PXE kernel record not empty)
  bool fresh = false;        // NWA_PXE offset-416 byte: refresh its entry from the file
  bool bad_format = false;   // NWA_PXE records failed their check
  std::string name;          // menu text: asset name and platform text
  std::string platform_text;
  PxeEntry pxe;              // NWA_PXE: this platform's records
  std::string boot_path;     // WIA_RIS and WIA_WDS: relative path of the boot file
};

// The header of a new menu.
std::string menu_header(Platform p);
// A generated entry as the create step writes it (number printed with %2d).
std::string created_entry(const MenuAsset& a, int number, bool first_entry);
// A whole new menu: header and one entry per listed asset, numbered from 1. count receives the
// number of entries.
std::string create_menu_text(Platform p, const std::vector<MenuAsset>& assets, int* count);

// The title line of earlier versions becomes the current one.
bool update_old_title(MenuLines& lines);

enum EditResult : int { kEditOk = 0, kEditFailed = -1, kEditInternal = -2, kEditLoad = -4 };
// Edits the lines: confirms and refreshes asset entries, appends new ones (number 99), hides
// switched-off ones, unhides confirmed ones and removes the rest. Then numbers the list
// (kEditFailed when numbering fails). Assets are given in enumeration order, classes in the
// order WIA_RIS, WIA_WDS, NWA_PXE (WIA_RIS only for BIOS).
int edit_menu_lines(MenuLines& lines, const std::vector<MenuAsset>& assets);

// Numbers entries 1, 2, 3 and submenus A, B, C per submenu level. False on a 27th submenu at
// one level or nesting deeper than the numbering keeps.
bool number_menu_lines(MenuLines& lines);

}  // namespace quilo::binl
