/*
 * Builds the console's SYSLOG record: the sender's address text in a 16-byte field, then the
 * message, with the last byte left at zero as its terminator.
 */
#include "auxiliary/syslog_notice.h"

#include <cstring>

#include "platform/text.h"

namespace quilo {

std::vector<uint8_t> syslog_notice_record(uint32_t sender, const char* message) {
  const size_t len = std::strlen(message);
  std::vector<uint8_t> rec(16 + len + 1, 0);
  char text[16] = {};
  ipv4_text(sender, text);
  std::memcpy(rec.data(), text, sizeof text);
  std::memcpy(rec.data() + 16, message, len);
  return rec;
}

}  // namespace quilo
