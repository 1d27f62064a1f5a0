// SNTP requests: the reply builder with a server whose ring of recent replies carries over
// from input to input, as in the running service.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auxiliary/sntp_reply.h"

using namespace quilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SntpServer server;
  static uint32_t tick = 0;
  std::vector<uint8_t> req(data, data + size);
  std::array<uint8_t, kSntpPacketSize> reply{};
  const NtpTimestamp now = sntp_timestamp(1700000000 + tick / 1000, static_cast<int>(tick % 1000));
  ++tick;
  if (!sntp_build_reply(server, req.data(), req.size(), now, reply)) return 0;
  if (req.size() < kSntpPacketSize || (req[0] & 7) != 3) std::abort();
  if (((reply[0] >> 3) & 7) > 3 || (reply[0] & 7) != 4) std::abort();
  if (std::memcmp(reply.data() + 24, req.data() + 40, 8) != 0) std::abort();
  // The same bytes again carry a fraction that is no longer one of ours only by chance:
  // a reply sent back as a request must be ignored.
  std::array<uint8_t, kSntpPacketSize> looped = reply;
  looped[0] = static_cast<uint8_t>((looped[0] & ~7) | 3);
  std::array<uint8_t, kSntpPacketSize> again{};
  if (sntp_build_reply(server, looped.data(), looped.size(), now, again)) std::abort();
  return 0;
}
