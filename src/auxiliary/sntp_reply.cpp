/*
 * Builds SNTP server replies. sntp_timestamp converts a wall-clock reading to NTP form.
 * sntp_build_reply checks the request, rejects transmit fractions this server sent recently, and
 * writes the 48-byte reply. SntpServer carries the state shared across requests: the reference
 * identifier and the ring of recent fractions, which every built reply updates.
 */
#include "auxiliary/sntp_reply.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace quilo {

NtpTimestamp sntp_timestamp(int64_t unix_seconds, int millisecond) {
  NtpTimestamp t;
  t.seconds = static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds) + kNtpEraOffset);
  const uint64_t m = static_cast<uint64_t>(std::clamp(millisecond, 0, 999));
  // The fraction is rounded: for 500 ms, (500 * 2^32 + 500) / 1000 gives 2147483648, half of 2^32.
  // Seconds wrap modulo 2^32.
  t.fraction = static_cast<uint32_t>(((m << 32) + 500) / 1000);
  return t;
}

bool SntpRecentFractions::contains(uint32_t fraction) const {
  // Only written slots are scanned, so the zeroed ring does not reject a request carrying fraction
  // 0 before ten replies have been sent.
  for (size_t i = 0; i < filled_; ++i) {
    if (ring_[i] == fraction) return true;
  }
  return false;
}

void SntpRecentFractions::add(uint32_t fraction) {
  ring_[next_] = fraction;
  next_ = (next_ + 1) % ring_.size();
  // filled_ stops at the ring size; after ten adds every slot counts, and next_ overwrites the
  // oldest entry.
  filled_ = std::min(filled_ + 1, ring_.size());
}

uint32_t sntp_reference_id(std::span<const uint32_t> own_addresses) {
  return own_addresses.empty() ? 0 : own_addresses.front();
}

namespace {

void put_timestamp(ByteWriter& w, NtpTimestamp t) {
  w.u32be(t.seconds);
  w.u32be(t.fraction);
}

}  // namespace

bool sntp_build_reply(SntpServer& server, const uint8_t* request, size_t length, NtpTimestamp now,
                      std::array<uint8_t, kSntpPacketSize>& reply) {
  // Fields past the received bytes are never read: a short request gets no reply.
  if (length < kSntpPacketSize) return false;
  const ByteReader r(request, length);
  const uint8_t first = r.u8_at(0).value_or(0);
  // The low three bits are the mode; 3 marks a client.
  if ((first & 0x07) != 3) return false;
  const std::span<const uint8_t> originate = r.sub(40, 8);  // the client's transmit time
  const uint32_t tx_fraction = r.u32be_at(44).value_or(0);  // and its fraction
  if (server.recent.contains(tx_fraction)) return false;

  // Example: a first byte of 0x23 gives version 4, which is capped to 3, so the reply's first byte
  // is 0x1C.
  const int version = std::min<int>((first >> 3) & 0x07, kSntpMaxVersion);
  ByteWriter w(reply);
  w.u8(static_cast<uint8_t>((version << 3) | 4));  // LI 0, server
  w.u8(kSntpStratum);
  w.u8(kSntpPoll);
  w.u8(0);      // precision
  w.zeros(8);   // root delay and root dispersion
  w.raw32(server.reference_id);
  put_timestamp(w, now);  // reference
  w.bytes(originate);
  put_timestamp(w, now);  // receive
  put_timestamp(w, now);  // transmit
  // The stored value is the transmit fraction just written, which is what a looped-back reply
  // would carry at offset 44.
  server.recent.add(now.fraction);
  return true;
}

}  // namespace quilo
