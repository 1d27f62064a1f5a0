// Directory listings: the options of LIST and NLST, the permission characters (from the
// attribute stream when it holds a value), and the lines of LIST, NLST and STAT.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::ftp {

struct ListOptions {
  bool all = false;         // -a: names starting with "." too
  bool dirs_only = false;   // -d: NLST lists directories only
  bool classify = false;    // -F: "/" after directory names in LIST lines
};

// Reads leading "-xyz" option groups; path receives the rest after the blanks that follow.
ListOptions parse_list_argument(std::string_view argument, std::string* path);

struct ListEntry {
  std::string name;
  bool directory = false;
  bool read_only = false;            // the owner may not write
  uint64_t size = 0;
  int64_t modified = 0;              // seconds since 1970, UTC
  std::optional<uint16_t> stream;    // the attribute stream's value, when it has one
};

// "drwxr-xr-x" and the like: the stream's bits when it exists and is not 0, else r--r--r--
// for read-only entries and rw-rw-rw- for the others.
std::string permission_text(const ListEntry& e);

// Files modified at most this long before now show the time, older ones the year.
inline constexpr int64_t kRecentSeconds = 15552000;

// One LIST line, "\r\n" included.
std::string list_line(const ListEntry& e, int64_t now, bool classify);
// One NLST line.
std::string nlst_line(const ListEntry& e);

// Whether an entry shows under the options (dot names need -a; NLST -d wants directories).
bool entry_listed(const ListEntry& e, const ListOptions& o, bool nlst);

// The entries of a directory path (sorted by name); a path that is not a directory gives none.
std::vector<ListEntry> read_entries(const std::string& directory);

// "213 20260102030405" form of a modification time: YYYYMMDDhhmmss in UTC.
std::string mdtm_text(int64_t modified);

}  // namespace quilo::ftp
