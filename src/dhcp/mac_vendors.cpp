/*
 * Parses MAC text and the line-based list files, builds the vendor table from a list's text, and
 * formats MACs for output. load_text and the filter lists both go through for_each_list_line and
 * parse_mac_bytes. The table keeps 24-bit OUI names and 36-bit block names in two maps, and lookup
 * tries the longer block first. format_mac uses lookup only when the table holds entries.
 */
#include "dhcp/mac_vendors.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quilo::dhcp {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int parse_mac_bytes(std::string_view text, uint8_t* out, int max) {
  int n = 0;
  char sep = 0;
  size_t i = 0;
  while (i < text.size()) {
    // A further byte after max bytes makes the whole text malformed: "1:2:3:4:5:6:7" with max 6
    // yields 0, not 6.
    if (n == max) return 0;
    int v = hexval(text[i]);
    if (v < 0) return 0;
    ++i;
    // A byte is one or two hex digits, so "1:2:3" gives 01 02 03; a third digit, as in "123", is
    // then no separator and gives 0.
    if (i < text.size() && hexval(text[i]) >= 0) v = v * 16 + hexval(text[i++]);
    out[n++] = static_cast<uint8_t>(v);
    if (i == text.size()) break;
    char c = text[i];
    if (c != ':' && c != '-' && c != '.') return 0;
    // The first separator fixes the kind for the rest, so "11:22-33" gives 0.
    if (sep && c != sep) return 0;
    sep = c;
    ++i;
    // A trailing separator such as "11:22:" gives 0. Empty text never enters the loop and also
    // gives 0.
    if (i == text.size()) return 0;
  }
  return n;
}

void for_each_list_line(std::string_view text,
                        const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Moving past the newline, or past the end on the last line, ends the loop; a final line
    // without a newline is still handled.
    pos = end + 1;
    // The comment is cut before words are found, so "# x" gives no word at all and "aa:bb #c"
    // gives only one.
    if (size_t h = line.find('#'); h != std::string_view::npos) line = line.substr(0, h);
    auto skip = [&](size_t p) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r')) ++p;
      return p;
    };
    auto word_end = [&](size_t p) {
      while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '\r') ++p;
      return p;
    };
    size_t a = skip(0), b = word_end(a);
    size_t c = skip(b), d = word_end(c);
    // Lines that are blank or only a comment are skipped; words after the second are ignored.
    if (a == b) continue;
    fn(line.substr(a, b - a), line.substr(c, d - c));
  }
}

void VendorTable::load_text(std::string_view text) {
  for_each_list_line(text, [this](std::string_view prefix, std::string_view second) {
    if (second.empty()) return;
    std::string name(second);
    int bits = -1;
    if (size_t slash = prefix.find('/'); slash != std::string_view::npos) {
      bits = 0;
      for (char ch : prefix.substr(slash + 1)) {
        // The bits > 100 check stops long digit runs before they overflow; -2, like an empty
        // suffix giving 0, fails the range check below.
        if (ch < '0' || ch > '9' || bits > 100) { bits = -2; break; }
        bits = bits * 10 + (ch - '0');
      }
      if (bits < 1 || bits > 47) return;
      prefix = prefix.substr(0, slash);
    }
    uint8_t mac[6] = {};
    int n = parse_mac_bytes(prefix, mac, 6);
    // Only two forms are kept: three bytes with no suffix, as "00:11:22" giving key 0x001122, and
    // six bytes with "/36".
    if (n == 3 && bits < 0) {
      uint32_t key = (uint32_t{mac[0]} << 16) | (uint32_t{mac[1]} << 8) | mac[2];
      ouis_[key] = name.substr(0, 8);
    } else if (n == 6 && bits == 36) {
      uint64_t key = 0;
      for (int i = 0; i < 6; ++i) key = (key << 8) | mac[i];
      // Dropping the low 12 bits keeps the first 36: 12:34:56:78:9A:BC gives 0x123456789.
      key >>= 12;
      blocks_.emplace(key, name.substr(0, 63));
    }
    // Full MACs and other block lengths are accepted but never looked up.
  });
}

bool VendorTable::load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  load_text(ss.str());
  return true;
}

const std::string* VendorTable::lookup(const uint8_t* mac) const {
  uint64_t k36 = 0;
  for (int i = 0; i < 6; ++i) k36 = (k36 << 8) | mac[i];
  k36 >>= 12;
  if (auto it = blocks_.find(k36); it != blocks_.end()) return &it->second;
  uint32_t oui = (uint32_t{mac[0]} << 16) | (uint32_t{mac[1]} << 8) | mac[2];
  if (auto it = ouis_.find(oui); it != ouis_.end()) return &it->second;
  // Clearing the lowest bit of the first byte lets 01:00:5E fall back to the name stored for
  // 00:00:5E.
  if (auto it = ouis_.find(oui & ~0x010000u); it != ouis_.end()) return &it->second;
  return nullptr;
}

std::string format_mac(const uint8_t* mac, const VendorTable* table) {
  char buf[128];
  if (!table || table->empty()) {
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
  }
  const std::string* name = table->lookup(mac);
  std::snprintf(buf, sizeof buf, "%s/%02X:%02X:%02X:%02X:%02X:%02X", name ? name->c_str() : "?",
                mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  std::string s(buf);
  // An OUI name of at most 8 characters plus "/" and 17 MAC characters fits in 26; a longer block
  // name leaves only part of the MAC after the cut.
  if (s.size() > 31) s.resize(31);
  return s;
}

}  // namespace quilo::dhcp
