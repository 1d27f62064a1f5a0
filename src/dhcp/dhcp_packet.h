// The DHCP/BOOTP message as the server reads it: option search and request classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace quilo::dhcp {

constexpr size_t kDhcpBufferSize = 1758;
constexpr size_t kMinMessageLength = 236;

// Field offsets of the message.
enum : size_t {
  kOffOp = 0, kOffHtype = 1, kOffHlen = 2, kOffHops = 3, kOffXid = 4, kOffSecs = 8,
  kOffFlags = 10, kOffCiaddr = 12, kOffYiaddr = 16, kOffSiaddr = 20, kOffGiaddr = 24,
  kOffChaddr = 28, kOffSname = 44, kOffFile = 108, kOffMagic = 236, kOffOptions = 240,
};
constexpr size_t kSnameSize = 64;
constexpr size_t kFileSize = 128;
constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};

constexpr int kArchUnknown = -1;

// The message types of option 53; a request without it is a BOOTP request.
enum DhcpMessageType : int {
  kBootp = 0,
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
  kDhcpInform = 8,
};

// Fixed fields of a message through the bounds-checked reader and writer: a field that does
// not lie inside the message reads as 0 and is not written.
inline uint8_t read_u8(std::span<const uint8_t> msg, size_t off) {
  return ByteReader(msg).u8_at(off).value_or(0);
}
// Four bytes as they lie (an address in network order).
inline uint32_t read_address(std::span<const uint8_t> msg, size_t off) {
  return ByteReader(msg).raw32_at(off).value_or(0);
}
inline void write_u8(std::span<uint8_t> msg, size_t off, uint8_t v) {
  ByteWriter(msg).bytes_at(off, &v, 1);
}
inline void write_address(std::span<uint8_t> msg, size_t off, uint32_t v) {
  ByteWriter(msg).bytes_at(off, &v, 4);
}
// The sixteen chaddr bytes (zeros where the message is too short).
struct Chaddr {
  uint8_t bytes[16] = {};
};
inline Chaddr read_chaddr(std::span<const uint8_t> msg) {
  Chaddr c;
  ByteReader(msg).copy_at(kOffChaddr, c.bytes, sizeof c.bytes);
  return c;
}

struct OptionRef {
  size_t offset;   // offset of the option's data in the message
  uint8_t length;
};

bool has_magic_cookie(std::span<const uint8_t> msg);
// Finds option code in the option area. Nothing without the magic cookie.
std::optional<OptionRef> find_option(std::span<const uint8_t> msg, uint8_t code);

struct Classification {
  int message_type = kBootp;  // option 53 (any value), kBootp when absent
  char class_id[50] = {};   // option 60, at most 32 bytes
  bool has_class_id = false;
  bool pxe = false;         // class identifier begins "PXEClient"
  int arch = kArchUnknown;  // 0..9 or unknown
  bool ipxe = false;        // option 77 "iPXE" / "gPXE" of length 4
  int slot = 0;             // 0..13
};
Classification classify_request(std::span<const uint8_t> msg);

// Slot rule: unknown counts as 0; iPXE clients of 0, 6, 7, 9 use 10..13.
int architecture_slot(int arch, bool ipxe);

const char* message_type_name(int type);
// "\"Intel x86PC\"" ... or "-" for unknown.
const char* arch_name(int arch);

}  // namespace quilo::dhcp
