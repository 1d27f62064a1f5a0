#include "auxiliary/dns_question.h"

#include <string_view>

#include "platform/bytes.h"

namespace quilo {

bool dns_is_simple_query(const uint8_t* message, size_t length) {
  if (length > kDnsMaxMessage || length < kDnsHeaderSize) return false;
  ByteReader r(message, length);
  r.skip(2);  // ID
  const uint8_t flags = r.u8();
  r.skip(1);
  const uint16_t qdcount = r.u16be();
  if (!r.ok()) return false;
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

  // The encoded name up to its terminating zero, then QTYPE and QCLASS ending the message.
  const std::string_view encoded = q.cstring();
  const uint16_t qtype = q.u16be();
  const uint16_t qclass = q.u16be();
  if (!q.ok() || q.remaining() != 0) return false;
  if (encoded.size() + 1 > kDnsMaxNameBytes) return false;

  std::string name;
  ByteReader labels(encoded.data(), encoded.size());
  while (labels.remaining() > 0) {
    const uint8_t len = labels.u8();
    if (len > labels.remaining()) return false;  // label runs past the name
    if (labels.pos() > 1) name.push_back('.');  // not before the first label
    const std::span<const uint8_t> label = labels.take(len);
    name.append(reinterpret_cast<const char*>(label.data()), label.size());
  }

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
