#include "auxiliary/dns_reply.h"

#include "auxiliary/dns_question.h"
#include "platform/bytes.h"

namespace quilo {

DnsReply dns_build_reply(const uint8_t* query, size_t length, uint32_t address) {
  DnsReply reply;
  if (length < kDnsHeaderSize) return reply;
  const bool answer = address != 0 && address != 0xFFFFFFFFu;
  reply.bytes.assign(query, query + length);
  reply.bytes.resize(length + (answer ? kDnsAnswerSize : 0));
  // The header lies within the copied query (length >= 12).
  std::span<uint8_t> header(reply.bytes.data(), kDnsHeaderSize);
  ByteWriter w(reply.bytes);
  header[2] = static_cast<uint8_t>(header[2] | 0x80);  // QR: a response
  if (!answer) {
    w.u16be_at(6, 0);  // ANCOUNT
    header[3] = static_cast<uint8_t>((header[3] & 0xF0) | 4);  // RCODE 4
    return reply;
  }
  w.u16be_at(6, 1);  // ANCOUNT
  w.seek(length);
  w.u16be(0xC00C);  // the question's name
  w.u16be(kDnsTypeA);
  w.u16be(kDnsClassIn);
  w.u32be(kDnsAnswerTtl);
  w.u16be(4);
  w.raw32(address);  // already in network order
  reply.answered = true;
  return reply;
}

}  // namespace quilo
