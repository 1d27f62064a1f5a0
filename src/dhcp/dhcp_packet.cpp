/*
 * Reads a DHCP/BOOTP message through the bounds-checked ByteReader. has_magic_cookie gates
 * find_option. classify_request looks up options 53, 60, 93 and 77 with it and fills a
 * Classification, whose slot comes from architecture_slot. message_type_name and arch_name turn
 * numbers into log text.
 */
#include "dhcp/dhcp_packet.h"

#include <cstring>

namespace quilo::dhcp {

bool has_magic_cookie(std::span<const uint8_t> msg) {
  ByteReader r(msg);
  uint8_t cookie[4];
  // This fails for any message shorter than 240 bytes.
  return r.copy_at(kOffMagic, cookie, 4) && std::memcmp(cookie, kMagicCookie, 4) == 0;
}

std::optional<OptionRef> find_option(std::span<const uint8_t> msg, uint8_t code) {
  if (!has_magic_cookie(msg)) return std::nullopt;
  ByteReader r(msg);
  // The walk gives up at 1219; a position past the received bytes reads as pad (the receive
  // buffer is zero-filled), which only advances.
  auto byte_at = [&r](size_t p) -> uint8_t { return r.u8_at(p).value_or(0); };
  size_t pos = kOffOptions;
  while (pos < 1219) {
    uint8_t c = byte_at(pos);
    if (c == code || c == 255) break;
    if (c == 0) {
      ++pos;
      continue;
    }
    // Each option skips its length byte plus 2; e.g. searching 60 in 53,1,3,60,9,… from 240 moves
    // to 243, stops there and returns offset 245, length 9.
    pos += size_t{byte_at(pos + 1)} + 2;
  }
  if (pos >= 1220 || byte_at(pos) != code) return std::nullopt;
  uint8_t len = byte_at(pos + 1);
  // The option's data must end before 1222.
  if (pos + len >= 1222) return std::nullopt;
  // Never hand out data that lies beyond the message we hold.
  if (!r.has_at(pos + 2, len)) return std::nullopt;
  return OptionRef{pos + 2, len};
}

// For example, arch 7 gives 12 with iPXE and 7 without, while arch 1 stays 1 either way.
int architecture_slot(int arch, bool ipxe) {
  if (arch == kArchUnknown) arch = 0;
  if (ipxe) {
    switch (arch) {
      case 0: return 10;
      case 6: return 11;
      case 7: return 12;
      case 9: return 13;
    }
  }
  return arch;
}

Classification classify_request(std::span<const uint8_t> msg) {
  Classification c;
  ByteReader r(msg);
  if (!has_magic_cookie(msg)) return c;
  if (auto o = find_option(msg, 53); o && o->length >= 1) c.message_type = r.u8_at(o->offset).value_or(0);
  // Options 93 and 77, and the PXE check, are read only when option 60 is present.
  if (auto o60 = find_option(msg, 60)) {
    c.has_class_id = true;
    // At most 32 bytes go into the 50-byte zeroed array, so class_id stays terminated for strncmp.
    size_t n = o60->length > 32 ? 32 : o60->length;
    r.copy_at(o60->offset, c.class_id, n);
    if (auto o93 = find_option(msg, 93); o93 && o93->length == 2) {
      uint16_t v = r.u16be_at(o93->offset).value_or(0);
      // A value above 9 leaves arch unknown.
      if (v <= 9) c.arch = v;
    }
    if (auto o77 = find_option(msg, 77); o77 && o77->length == 4) {
      char uc[4] = {};
      r.copy_at(o77->offset, uc, 4);
      c.ipxe = std::memcmp(uc, "iPXE", 4) == 0 || std::memcmp(uc, "gPXE", 4) == 0;
    }
    c.pxe = std::strncmp(c.class_id, "PXEClient", 9) == 0;
  }
  c.slot = architecture_slot(c.arch, c.ipxe);
  return c;
}

const char* message_type_name(int type) {
  static const char* const kNames[] = {"BootP",   "DHCPDISCOVER", "DHCPOFFER",
                                       "DHCPREQUEST", "DHCPDECLINE", "DHCPACK",
                                       "DHCPNAK", "DHCPRELEASE",  "DHCPINFORM"};
  if (type < 0 || type > 8) return "Invalid Pkt";
  return kNames[type];
}

const char* arch_name(int arch) {
  static const char* const kNames[] = {
      "\"Intel x86PC\"", "\"NEC/PC98\"",          "\"EFI Itanium\"", "\"DEC Alpha\"",
      "\"Arc x86\"",     "\"Intel Lean Client\"", "\"EFI IA32\"",    "\"EFI BC\"",
      "\"EFI Xscale\"",  "\"EFI x86-64\""};
  if (arch < 0 || arch > 9) return "-";
  return kNames[arch];
}

}  // namespace quilo::dhcp
