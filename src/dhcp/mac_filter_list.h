// MAC filter list files ("QuiloDHCP_mac_wl.def", "QuiloDHCP_mac_bl.def") and the MAC filter
// entries of the settings.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "records/dhcp_settings_record.h"

namespace quilo::dhcp {

enum ListMode : uint8_t { kListNone = 0, kListWhite = 1, kListBlack = 2 };

constexpr const char kWhiteListFile[] = "QuiloDHCP_mac_wl.def";
constexpr const char kBlackListFile[] = "QuiloDHCP_mac_bl.def";

using Mac6 = std::array<uint8_t, 6>;

// The MACs of a list file's text: first word of each line, comments after "#".
std::set<Mac6> parse_mac_list(std::string_view text);

struct MacFilterList {
  ListMode mode = kListNone;
  std::set<Mac6> macs;
  bool listed(const uint8_t* mac) const;
};

// Loads the list files from dir and logs the outcome; prefix "P" in proxyDHCP mode.
MacFilterList load_mac_filter_list(const std::string& white_path, const std::string& black_path,
                                   const char* prefix);

// The MAC filter setting entries: (MAC XOR entry) AND mask is zero over six bytes.
bool mac_filter_matches(const MacFilterSlot& slot, const uint8_t* mac);
// An entry is in use when its parsed mask is not all zero.
bool mac_filter_used(const MacFilterSlot& slot);

}  // namespace quilo::dhcp
