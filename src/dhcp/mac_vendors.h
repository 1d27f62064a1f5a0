// MAC vendor names and the MAC text form used in every log line and console list.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quilo::dhcp {

class VendorTable {
 public:
  // Adds the lines of a vendor list (OUIs, 36-bit blocks). Later OUI lines replace earlier
  // names; a block seen before keeps its first name.
  void load_text(std::string_view text);
  // Reads a file; false when it cannot be opened.
  bool load_file(const std::string& path);
  bool empty() const { return ouis_.empty() && blocks_.empty(); }
  size_t size() const { return ouis_.size() + blocks_.size(); }
  // Vendor name of the MAC, or nullptr.
  const std::string* lookup(const uint8_t* mac) const;
  void clear() { ouis_.clear(); blocks_.clear(); }

 private:
  std::unordered_map<uint32_t, std::string> ouis_;
  std::unordered_map<uint64_t, std::string> blocks_;  // first 36 bits
};

// "%02X:..:%02X" without a table; "name/%02X:.." (cut to 31) or "?/%02X:.." with one.
std::string format_mac(const uint8_t* mac, const VendorTable* table);

// The embedded vendor list, as text.
std::string_view embedded_vendor_list();

// Parses "hh:hh:hh" style bytes (1 or 2 hex digits, one separator kind ':' '-' '.').
// Returns the number of bytes read (0 when malformed); out holds up to max bytes.
int parse_mac_bytes(std::string_view text, uint8_t* out, int max);

// The lines of a MAC list file (the vendor list, the filter lists): '#' starts a comment and
// blanks (space, tab, CR) separate words. fn gets the first two words of each line that has a
// word; second is empty when the line has only one.
void for_each_list_line(std::string_view text,
                        const std::function<void(std::string_view first, std::string_view second)>& fn);

}  // namespace quilo::dhcp
