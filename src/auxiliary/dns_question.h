// The DNS queries this service answers: the header shape and the one question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo {

constexpr size_t kDnsMaxMessage = 1024;   // largest datagram the service reads
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxQuestion = 1030;  // question bytes after the header
constexpr size_t kDnsMaxNameBytes = 1024;  // encoded name with its terminating zero

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeNs = 2;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsClassIn = 1;

// True for a query the service looks at: a whole header, not a response (QR clear), opcode 0
// and exactly one question. Anything else is a "complex request".
bool dns_is_simple_query(const uint8_t* message, size_t length);

struct DnsQuestion {
  std::string name;  // dotted form, without a trailing dot; empty for the root
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

// Parses the question section that starts at offset 12 of the message. It must be exactly one
// name, QTYPE and QCLASS, with nothing after them; every label must end inside the name.
bool dns_parse_question(const uint8_t* message, size_t length, DnsQuestion& out);

// QCLASS IN and QTYPE A, NS or CNAME: the questions answered (always with an A record).
bool dns_question_accepted(const DnsQuestion& q);

}  // namespace quilo
