#include "auxiliary/syslog_notice.h"

#include <cstring>

#include "auxiliary/auxiliary_address_text.h"

namespace quilo {

std::vector<uint8_t> syslog_notice_record(uint32_t sender, const char* message) {
  const size_t len = std::strlen(message);
  std::vector<uint8_t> rec(16 + len + 1, 0);
  const auto text = ipv4_text16(sender);
  std::memcpy(rec.data(), text.data(), text.size());
  std::memcpy(rec.data() + 16, message, len);
  return rec;
}

}  // namespace quilo
