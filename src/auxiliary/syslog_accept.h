// Which datagrams are SYSLOG messages, and how they are cleaned for display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quilo {

constexpr size_t kSyslogMaxMessage = 1024;
constexpr size_t kSyslogMinMessage = 5;

// buffer holds the datagram in its first `length` bytes and at least one byte more. A message
// is 5 bytes or more and starts with "<" (a priority part) or has ">>>" at offsets 4 to 6.
// An accepted message gets a NUL after its last byte and every byte with the top bit set
// becomes "."; a rejected one is left as it was.
bool syslog_accept(std::span<uint8_t> buffer, size_t length);

}  // namespace quilo
