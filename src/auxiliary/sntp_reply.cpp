#include "auxiliary/sntp_reply.h"

#include <algorithm>
#include <cstring>

#include "auxiliary/auxiliary_bytes.h"

namespace quilo {

NtpTimestamp sntp_timestamp(int64_t unix_seconds, int millisecond) {
  NtpTimestamp t;
  t.seconds = static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds) + kNtpEraOffset);
  const uint64_t m = static_cast<uint64_t>(std::clamp(millisecond, 0, 999));
  t.fraction = static_cast<uint32_t>(((m << 32) + 500) / 1000);
  return t;
}

bool SntpRecentFractions::contains(uint32_t fraction) const {
  for (size_t i = 0; i < filled_; ++i) {
    if (ring_[i] == fraction) return true;
  }
  return false;
}

void SntpRecentFractions::add(uint32_t fraction) {
  ring_[next_] = fraction;
  next_ = (next_ + 1) % ring_.size();
  filled_ = std::min(filled_ + 1, ring_.size());
}

uint32_t sntp_reference_id(std::span<const uint32_t> own_addresses) {
  return own_addresses.empty() ? 0 : own_addresses.front();
}

bool sntp_build_reply(SntpServer& server, const uint8_t* request, size_t length, NtpTimestamp now,
                      std::array<uint8_t, kSntpPacketSize>& reply) {
  ByteReader r(request, length);
  uint8_t first = 0;
  uint32_t tx_fraction = 0;
  uint8_t originate[8];
  // Fields past the received bytes are never read: a short request gets no reply.
  if (!r.has(0, kSntpPacketSize) || !r.u8(0, first)) return false;
  if ((first & 0x07) != 3) return false;
  r.be32(44, tx_fraction);
  if (server.recent.contains(tx_fraction)) return false;
  r.copy(40, originate, sizeof originate);

  const int version = std::min<int>((first >> 3) & 0x07, kSntpMaxVersion);
  reply.fill(0);
  ByteWriter w(reply.data(), reply.size());
  w.u8(0, static_cast<uint8_t>((version << 3) | 4));  // LI 0, server
  w.u8(1, kSntpStratum);
  w.u8(2, kSntpPoll);
  w.u8(3, 0);  // precision
  w.copy(12, &server.reference_id, 4);
  for (size_t at : {size_t{16}, size_t{32}, size_t{40}}) {
    w.be32(at, now.seconds);
    w.be32(at + 4, now.fraction);
  }
  w.copy(24, originate, sizeof originate);
  server.recent.add(now.fraction);
  return true;
}

}  // namespace quilo
