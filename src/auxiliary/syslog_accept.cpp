#include "auxiliary/syslog_accept.h"

#include "auxiliary/auxiliary_bytes.h"

namespace quilo {

bool syslog_accept(std::span<uint8_t> buffer, size_t length) {
  if (length < kSyslogMinMessage || length >= buffer.size()) return false;
  ByteReader r(buffer.data(), length);
  uint8_t b0 = 0, b4 = 0, b5 = 0, b6 = 0;
  r.u8(0, b0);
  r.u8(4, b4);
  r.u8(5, b5);
  r.u8(6, b6);
  const bool relayed = b4 == '>' && b5 == '>' && b6 == '>';
  if (b0 != '<' && !relayed) return false;
  ByteWriter w(buffer.data(), buffer.size());
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] & 0x80) w.u8(i, '.');
  }
  w.u8(length, 0);
  return true;
}

}  // namespace quilo
