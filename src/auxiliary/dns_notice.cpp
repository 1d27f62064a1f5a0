#include "auxiliary/dns_notice.h"

#include <algorithm>

#include "auxiliary/auxiliary_address_text.h"
#include "auxiliary/auxiliary_bytes.h"

namespace quilo {

std::array<uint8_t, kDnsNoticeSize> dns_notice_record(const std::string& name, uint32_t address) {
  std::array<uint8_t, kDnsNoticeSize> rec{};
  ByteWriter w(rec.data(), rec.size());
  w.copy(0, name.data(), std::min(name.size(), kDnsNoticeNameSize - 1));
  const auto text = ipv4_text16(address);
  w.copy(kDnsNoticeNameSize, text.data(), text.size());
  return rec;
}

}  // namespace quilo
