/*
 * Tests dns_build_reply and dns_notice_record on fixed bytes. A reply is the query itself with QR
 * set, plus either one A record or RCODE 4 when the address cannot be given out; expectations are
 * built by patching a copy of the query. The notice record is checked at its fixed offsets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auxiliary/dns_notice.h"
#include "auxiliary/dns_reply.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

// "boot.lan" A IN, id 0xBEEF, RD set.
const Bytes kQuery = {0xBE, 0xEF, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x04, 'b',  'o',  'o',  't',  0x03, 'l',  'a',  'n',  0x00, 0x00, 0x01,
                      0x00, 0x01};

TEST(DnsBuildReply, AnswerIsTheQueryWithOneARecordAppended) {
  DnsReply r = dns_build_reply(kQuery.data(), kQuery.size(), inet_addr("10.77.1.1"));
  Bytes want = kQuery;
  // 0x01 becomes 0x81: only QR is added to byte 2, and byte 3 (0x20) is kept as sent.
  want[2] = 0x81;  // QR set, the rest kept
  want[7] = 1;     // ANCOUNT
  // The answer: pointer 0xC00C to the name at offset 12, type 1, class 1, TTL 0x0000012C (300),
  // data length 4, then the address bytes.
  want.insert(want.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x04,
                           10, 77, 1, 1});
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.bytes, want);
}

TEST(DnsBuildReply, UnusableAddressesGiveRcode4WithoutAnswer) {
  for (const char* a : {"0.0.0.0", "255.255.255.255"}) {
    SCOPED_TRACE(a);
    Bytes q = kQuery;
    q[3] = 0xA3;  // high nibble kept, RCODE replaced
    DnsReply r = dns_build_reply(q.data(), q.size(), inet_addr(a));
    Bytes want = q;
    want[2] = 0x81;
    // 0xA3 becomes 0xA4: the high nibble 0xA stays and the low nibble, RCODE, becomes 4.
    want[3] = 0xA4;
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.bytes, want);
  }
}

TEST(DnsNotice, RecordLayout) {
  auto rec = dns_notice_record("boot.lan", inet_addr("192.168.100.200"));
  // 1089 bytes: a 1025-byte name field, the address text from offset 1025, and zeros after that.
  ASSERT_EQ(rec.size(), 1089u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data()), "boot.lan");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 1025), "192.168.100.200");
  for (size_t i = 1025 + 16; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0) << i;
  // A name longer than the field is cut and stays terminated.
  auto cut = dns_notice_record(std::string(2000, 'n'), inet_addr("1.2.3.4"));
  // A 2000-character name keeps 1024 characters and its terminator lands at offset 1024, the last
  // byte of the name field.
  EXPECT_EQ(cut[1023], 'n');
  EXPECT_EQ(cut[1024], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(cut.data() + 1025), "1.2.3.4");
}

}  // namespace
}  // namespace quilo
