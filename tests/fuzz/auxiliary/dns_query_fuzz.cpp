// DNS query handling from received bytes to reply bytes: shape, question, address choice,
// reply and console record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auxiliary/dns_address.h"
#include "auxiliary/dns_notice.h"
#include "auxiliary/dns_question.h"
#include "auxiliary/dns_reply.h"

using namespace quilo;

static InterfaceAddress itf(uint32_t address, uint32_t mask) {
  InterfaceAddress i;
  i.address = address;
  i.netmask = mask;
  return i;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy to an exact-size buffer so that reads past the datagram are caught.
  std::vector<uint8_t> msg(data, data + size);
  if (!dns_is_simple_query(msg.data(), msg.size())) return 0;
  DnsQuestion q;
  if (!dns_parse_question(msg.data(), msg.size(), q)) return 0;
  if (q.name.size() > 1023) std::abort();
  dns_question_accepted(q);

  // Results and client drawn from the query id and name, against a fixed host.
  const InterfaceAddress host[] = {itf(0x0100007F, 0x000000FF), itf(0x014D0A0A, 0x00FFFFFF)};
  std::vector<uint32_t> results;
  for (size_t i = 0; i + 4 <= q.name.size() && results.size() < 4; i += 4) {
    uint32_t v;
    std::memcpy(&v, q.name.data() + i, 4);
    results.push_back(v);
  }
  const uint32_t client = 0x004D0A0A | (uint32_t{msg[0]} << 24);
  auto choice = dns_choose_address(results, host, client);
  const uint32_t address = choice ? *choice : (uint32_t{msg[1]} * 0x01010101u);

  DnsReply reply = dns_build_reply(msg.data(), msg.size(), address);
  const size_t want = msg.size() + (reply.answered ? kDnsAnswerSize : 0);
  if (reply.bytes.size() != want) std::abort();
  for (size_t i = 0; i < msg.size(); ++i) {
    if (i == 2 || i == 3 || i == 6 || i == 7) continue;
    if (reply.bytes[i] != msg[i]) std::abort();
  }
  if (!(reply.bytes[2] & 0x80)) std::abort();
  auto rec = dns_notice_record(q.name, address);
  if (rec[1024] != 0) std::abort();
  return 0;
}
