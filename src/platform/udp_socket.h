// UDP datagrams for the services' launcher-bound sockets: one receive with a bounded wait (so a
// thread looks at its running flag even when the "wake up" datagram is lost), the sender's and
// the local address of each datagram, the wake-up datagram itself, and sending out of a chosen
// local address.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/event.h"

namespace quilo {

// The datagram the launcher sends to a service's own port to wake its thread (with its NUL).
inline constexpr char kWakeDatagram[] = "wake up";
bool is_wake_datagram(const uint8_t* bytes, size_t length);
// Sends the wake-up datagram to address:port (network order address; 0 means 127.0.0.1).
bool send_wake_datagram(uint32_t address, uint16_t port);

enum class ReceiveStatus {
  kDatagram,  // length bytes in the buffer, sender in from
  kNothing,   // the wait ended without a datagram (or the event of the wait was set)
  kTooLarge,  // a datagram larger than the buffer was read and dropped
  kError,     // error holds errno
};

struct Received {
  ReceiveStatus status = ReceiveStatus::kNothing;
  size_t length = 0;
  sockaddr_in from{};
  uint32_t local_address = 0;  // the address it was sent to (network order), when known
  int local_interface = 0;     // the interface it arrived on, when known
  int error = 0;
  bool event_set = false;      // the wait ended because wake was set
};

// Asks the kernel to report the local address and interface of every datagram on sock.
bool enable_local_address_info(int sock);

// Waits up to timeout_ms (-1 = no limit) for sock to be readable or wake to be set, then takes
// one datagram without blocking. A datagram larger than capacity is read whole and reported as
// kTooLarge, never taken as a shorter message.
Received receive_datagram(int sock, uint8_t* buffer, size_t capacity, int timeout_ms,
                          Event* wake = nullptr);

// Sends to the address a datagram came from; returns the bytes sent or -1 (errno set).
long send_datagram(int sock, const void* bytes, size_t length, const sockaddr_in& to);
// Sends to address:port (network order address, host order port). source, when non-zero, is
// a local address whose interface the datagram must leave by and which it carries as sender
// (a limited broadcast otherwise follows the default route only).
long send_datagram_from(int sock, const void* bytes, size_t length, uint32_t address,
                        uint16_t port, uint32_t source, int source_interface);

}  // namespace quilo
