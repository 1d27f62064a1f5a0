// SNTP replies: a fixed server template filled from the request and one clock reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quilo {

constexpr size_t kSntpPacketSize = 48;
constexpr uint32_t kNtpEraOffset = 2208988800u;  // seconds from 1900 to 1970
constexpr int kSntpMaxVersion = 3;
constexpr uint8_t kSntpStratum = 10;
constexpr uint8_t kSntpPoll = 10;
constexpr size_t kSntpRecentReplies = 10;

struct NtpTimestamp {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
};

// Seconds since 1970 plus the era offset (modulo 2^32); the millisecond (0 to 999) as a
// binary fraction of a second, rounded.
NtpTimestamp sntp_timestamp(int64_t unix_seconds, int millisecond);

// The transmit fractions of the last replies sent: a request that carries one of them is this
// server's own reply coming back. Only slots already written count.
class SntpRecentFractions {
 public:
  bool contains(uint32_t fraction) const;
  void add(uint32_t fraction);

 private:
  std::array<uint32_t, kSntpRecentReplies> ring_{};
  size_t next_ = 0;
  size_t filled_ = 0;
};

struct SntpServer {
  uint32_t reference_id = 0;  // network byte order
  SntpRecentFractions recent;
};

// The reference identifier: the host's first IPv4 address (network order), 0 when none.
uint32_t sntp_reference_id(std::span<const uint32_t> own_addresses);

// Builds the 48-byte reply to a client request (mode 3, 48 bytes or more) read at time now.
// Returns false when the request must be ignored: not a whole client request, or one of this
// server's own replies looped back.
bool sntp_build_reply(SntpServer& server, const uint8_t* request, size_t length, NtpTimestamp now,
                      std::array<uint8_t, kSntpPacketSize>& reply);

}  // namespace quilo
