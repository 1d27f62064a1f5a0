#include "auxiliary/dns_question.h"

#include "auxiliary/auxiliary_bytes.h"

namespace quilo {

bool dns_is_simple_query(const uint8_t* message, size_t length) {
  ByteReader r(message, length);
  uint8_t flags = 0;
  uint16_t qdcount = 0;
  if (length > kDnsMaxMessage || !r.has(0, kDnsHeaderSize)) return false;
  if (!r.u8(2, flags) || !r.be16(4, qdcount)) return false;
  // A response is never a query; answering one lets two servers (or a spoofed sender
  // naming this server) bounce a reply between them.
  if (flags & 0x80) return false;
  const int opcode = (flags >> 3) & 0x0F;
  return opcode == 0 && qdcount == 1;
}

bool dns_parse_question(const uint8_t* message, size_t length, DnsQuestion& out) {
  if (length < kDnsHeaderSize) return false;
  const size_t qlen = length - kDnsHeaderSize;
  if (qlen > kDnsMaxQuestion) return false;
  ByteReader q(message + kDnsHeaderSize, qlen);

  // n: bytes of the name up to its terminating zero.
  size_t n = 0;
  for (uint8_t b = 1; n < qlen; ++n) {
    q.u8(n, b);
    if (b == 0) break;
  }
  if (n + 1 > kDnsMaxNameBytes) return false;
  if (qlen != n + 1 + 4) return false;

  std::string name;
  size_t pos = 0;
  while (pos < n) {
    uint8_t len = 0;
    if (!q.u8(pos, len)) return false;
    ++pos;
    if (len > n - pos) return false;  // label runs past the name
    if (pos > 1) name.push_back('.');  // not before the first label
    for (size_t i = 0; i < len; ++i) {
      uint8_t c = 0;
      q.u8(pos + i, c);
      name.push_back(static_cast<char>(c));
    }
    pos += len;
  }
  if (pos != n) return false;

  uint16_t qtype = 0, qclass = 0;
  if (!q.be16(n + 1, qtype) || !q.be16(n + 3, qclass)) return false;
  out.name = std::move(name);
  out.qtype = qtype;
  out.qclass = qclass;
  return true;
}

bool dns_question_accepted(const DnsQuestion& q) {
  return q.qclass == kDnsClassIn &&
         (q.qtype == kDnsTypeA || q.qtype == kDnsTypeNs || q.qtype == kDnsTypeCname);
}

}  // namespace quilo
