// Directory listings of the HTTP server: the HTML table for browsers and the plain index for
// curl and wget.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

struct ListingEntry {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;     // 0 for directories
  time_t created = 0;    // birth time where the file system keeps one, else modification time
};

// Every entry of dir but "." and "..", hidden ones included, in the order the system lists
// them. Returns false when dir cannot be read.
bool enumerate_directory(const std::string& dir, std::vector<ListingEntry>& out);

// Sorts entries by a "sort" value ("", "an", "dn", "asn", "dsn", "atn", "dtn"); any other
// value leaves the order as it is.
void sort_listing(std::vector<ListingEntry>& entries, std::string_view sort);

// The HTML listing page of path (the decoded request path, ending with '/').
std::string html_listing(std::vector<ListingEntry> entries, std::string_view path,
                         std::string_view sort, std::string_view date);

// The plain listing page of path.
std::string plain_listing(std::vector<ListingEntry> entries, std::string_view path);

}  // namespace quilo
