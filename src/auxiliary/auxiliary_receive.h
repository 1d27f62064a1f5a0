// Receiving one datagram on a launcher-bound service socket, bounded in time so that the
// thread checks its running flag even when the launcher's "wake up" datagram is lost.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace quilo {

constexpr int kAuxiliaryWaitMs = 500;

enum class ReceiveStatus {
  kDatagram,  // length bytes in the buffer, sender in from
  kNothing,   // the wait ended without a datagram
  kTooLarge,  // a datagram larger than the buffer was read and dropped
  kError,     // error holds errno
};

struct Received {
  ReceiveStatus status = ReceiveStatus::kNothing;
  size_t length = 0;
  sockaddr_in from{};
  int error = 0;
};

Received receive_datagram(int sock, uint8_t* buffer, size_t capacity, int timeout_ms);

// Sends to the address a datagram came from; returns the bytes sent or -1 (errno set).
long send_datagram(int sock, const void* bytes, size_t length, const sockaddr_in& to);

}  // namespace quilo
