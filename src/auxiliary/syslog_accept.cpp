#include "auxiliary/syslog_accept.h"

#include "platform/bytes.h"

namespace quilo {

bool syslog_accept(std::span<uint8_t> buffer, size_t length) {
  if (length < kSyslogMinMessage || length >= buffer.size()) return false;
  const ByteReader r(buffer.data(), length);
  // Positions past the message read as nothing, which is no '>'.
  const bool relayed = r.u8_at(4) == '>' && r.u8_at(5) == '>' && r.u8_at(6) == '>';
  if (r.u8_at(0) != '<' && !relayed) return false;
  // length < buffer.size(): the message and its terminator lie inside the buffer.
  const std::span<uint8_t> message = buffer.first(length + 1);
  for (size_t i = 0; i < length; ++i) {
    if (message[i] & 0x80) message[i] = '.';
  }
  message[length] = 0;
  return true;
}

}  // namespace quilo
