// The reply to an accepted DNS query: the query itself, marked as a response, with one
// address record appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilo {

constexpr uint32_t kDnsAnswerTtl = 300;
constexpr size_t kDnsAnswerSize = 16;  // pointer, type, class, TTL, length, address

struct DnsReply {
  std::vector<uint8_t> bytes;
  bool answered = false;  // false: RCODE 4 and no answer record
};

// address in network byte order. 0.0.0.0 and 255.255.255.255 give no answer and RCODE 4
// (not implemented). The query must be a whole header (12 bytes or more).
DnsReply dns_build_reply(const uint8_t* query, size_t length, uint32_t address);

}  // namespace quilo
