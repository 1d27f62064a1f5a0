#include "auxiliary/dns_notice.h"

#include <algorithm>

#include "auxiliary/auxiliary_address_text.h"
#include "platform/bytes.h"

namespace quilo {

std::array<uint8_t, kDnsNoticeSize> dns_notice_record(const std::string& name, uint32_t address) {
  std::array<uint8_t, kDnsNoticeSize> rec{};
  ByteWriter w(rec);
  w.bytes(name.data(), std::min(name.size(), kDnsNoticeNameSize - 1));
  const auto text = ipv4_text16(address);
  w.bytes_at(kDnsNoticeNameSize, text.data(), text.size());
  return rec;
}

}  // namespace quilo
