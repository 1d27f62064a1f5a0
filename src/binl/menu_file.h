// The menu files BM\PXEQUILO\<platform>\pxequilo.cfg\menu.def: creation, editing and the
// install step, over the head directories and asset files below the TFTP root.
#pragma once

#include <string>
#include <vector>

#include "binl/menu_lines.h"

namespace quilo::binl {

// The path of a platform's menu file below root.
std::string menu_path(const std::string& root, Platform p);

// Head directories of the classes a platform's menu lists, with their asset files read.
// -1 (logged) when a head directory exists both with and without off_.
int gather_menu_assets(const std::string& root, Platform p, std::vector<MenuAsset>* out);

// Installs new over menu: copied when menu is missing; unchanged (CRC) keeps menu as it is;
// otherwise menu goes to menu.bak and new replaces it. 0 or -1.
int install_menu(const std::string& new_file, const std::string& menu);

// Creates the menu of a platform (scratch files in temp_dir). 0 or -1.
int create_menu(const std::string& root, Platform p, const std::string& temp_dir);
// Edits it in place: 0, kEditFailed, kEditInternal or kEditLoad.
int edit_menu(const std::string& root, Platform p);

}  // namespace quilo::binl
