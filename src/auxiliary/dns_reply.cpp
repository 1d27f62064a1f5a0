#include "auxiliary/dns_reply.h"

#include "auxiliary/auxiliary_bytes.h"
#include "auxiliary/dns_question.h"

namespace quilo {

DnsReply dns_build_reply(const uint8_t* query, size_t length, uint32_t address) {
  DnsReply reply;
  if (length < kDnsHeaderSize) return reply;
  const bool answer = address != 0 && address != 0xFFFFFFFFu;
  reply.bytes.assign(query, query + length);
  reply.bytes.resize(length + (answer ? kDnsAnswerSize : 0));
  ByteWriter w(reply.bytes.data(), reply.bytes.size());
  w.u8(2, static_cast<uint8_t>(reply.bytes[2] | 0x80));
  if (!answer) {
    w.be16(6, 0);
    w.u8(3, static_cast<uint8_t>((reply.bytes[3] & 0xF0) | 4));
    return reply;
  }
  w.be16(6, 1);
  size_t at = length;
  w.be16(at, 0xC00C);  // the question's name
  w.be16(at + 2, 1);   // A
  w.be16(at + 4, 1);   // IN
  w.be32(at + 6, kDnsAnswerTtl);
  w.be16(at + 10, 4);
  w.copy(at + 12, &address, 4);  // already in network order
  reply.answered = true;
  return reply;
}

}  // namespace quilo
