// "dir.txt": the list of the files in the TFTP root, one "%s\t%s\t%d" line each.
#pragma once

#include <ctime>
#include <string>

namespace quilo::tftp {

// One line with its CRLF: the name cut to 62 characters, a tab, the creation date in local
// time as the short date (cut to 8 characters), a tab, the size as a signed decimal.
std::string dir_txt_line(const std::string& name, time_t created, long long size);

// Rewrites <dir>/dir.txt. At most one writer at a time: a call that finds another writer
// busy returns false without touching the file.
bool write_dir_txt(const std::string& dir);

}  // namespace quilo::tftp
