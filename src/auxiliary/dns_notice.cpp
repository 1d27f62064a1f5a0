/*
 * Fills the console's fixed 1089-byte DNS record. The name is cut to 1024 bytes so that byte 1024
 * stays its NUL, the dotted address goes at offset 1025, and the IPv6 text stays zeroed as
 * initialised.
 */
#include "auxiliary/dns_notice.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/text.h"

namespace quilo {

std::array<uint8_t, kDnsNoticeSize> dns_notice_record(const std::string& name, uint32_t address) {
  std::array<uint8_t, kDnsNoticeSize> rec{};
  ByteWriter w(rec);
  w.bytes(name.data(), std::min(name.size(), kDnsNoticeNameSize - 1));
  char text[kDnsNoticeAddressSize] = {};
  ipv4_text(address, text);
  w.bytes_at(kDnsNoticeNameSize, text, sizeof text);
  return rec;
}

}  // namespace quilo
