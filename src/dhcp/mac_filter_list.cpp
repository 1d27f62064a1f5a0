/*
 * Loads a MAC allow or deny list from whichever one of two list files exists, and tests MACs
 * against it and against the masked MAC filter entries of the settings. load_mac_filter_list reads
 * the chosen file whole and parse_mac_list keeps each line's first word that parses as a MAC.
 * listed then looks a MAC up by value in that set.
 */
#include "dhcp/mac_filter_list.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "dhcp/mac_vendors.h"
#include "platform/log_sink.h"

namespace quilo::dhcp {

std::set<Mac6> parse_mac_list(std::string_view text) {
  std::set<Mac6> out;
  for_each_list_line(text, [&out](std::string_view word, std::string_view) {
    Mac6 mac{};
    // A word that is malformed or holds other than exactly six bytes is dropped without notice,
    // and repeated MACs collapse into one set entry.
    if (parse_mac_bytes(word, mac.data(), 6) == 6) out.insert(mac);
  });
  return out;
}

bool MacFilterList::listed(const uint8_t* mac) const {
  Mac6 m;
  std::copy(mac, mac + 6, m.begin());
  return macs.count(m) != 0;
}

namespace {
bool file_present(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

MacFilterList load_mac_filter_list(const std::string& white_path, const std::string& black_path,
                                   const char* prefix) {
  MacFilterList list;
  bool w = file_present(white_path), b = file_present(black_path);
  if (!w && !b) return list;
  // With both files present the returned list keeps mode kListNone and holds no MACs.
  if (w && b) {
    process_log().printf(kLogSummary, "%sDHCP Err: Only one MAC Filter list allowed; %s %s", prefix,
                         kWhiteListFile, kBlackListFile);
    return list;
  }
  const std::string& path = w ? white_path : black_path;
  const char* name = w ? kWhiteListFile : kBlackListFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    process_log().printf(kLogSummary, "%sDHCP Err: Loading MAC Filter list %s", prefix, name);
    return list;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  list.macs = parse_mac_list(ss.str());
  list.mode = w ? kListWhite : kListBlack;
  process_log().printf(kLogSummary, "%sDHCP Inf: Loaded MAC Filter list %s", prefix, name);
  return list;
}

bool mac_filter_used(const MacFilterSlot& slot) {
  // Only bytes 2 to 7 of the mask are checked; the first two bytes play no part.
  for (int i = 2; i < 8; ++i)
    if (slot.mask[i]) return true;
  return false;
}

bool mac_filter_matches(const MacFilterSlot& slot, const uint8_t* mac) {
  if (!mac_filter_used(slot)) return false;
  for (int i = 0; i < 6; ++i)
    if ((mac[i] ^ slot.mac[i + 2]) & slot.mask[i + 2]) return false;
  return true;
}

}  // namespace quilo::dhcp
