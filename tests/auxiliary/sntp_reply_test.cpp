/*
 * Tests the SNTP server routines on 48-byte packets built by request. sntp_timestamp converts Unix
 * time to NTP seconds and fraction; sntp_build_reply fills a reply from the request and a clock
 * value or refuses it. The SntpServer passed in carries the reference id and a ring of recent
 * replies, so a server's own replies sent back to it go unanswered.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "auxiliary/sntp_reply.h"

namespace quilo {
namespace {

using Packet = std::array<uint8_t, kSntpPacketSize>;

// Byte 0 is version << 3 | mode, so version 3 mode 3 gives 0x1B; the transmit timestamp goes
// big-endian into bytes 40-43 (seconds) and 44-47 (fraction).
Packet request(uint8_t version, uint32_t tx_seconds, uint32_t tx_fraction, uint8_t mode = 3) {
  Packet p{};
  p[0] = static_cast<uint8_t>((version << 3) | mode);
  for (int i = 0; i < 4; ++i) {
    p[40 + i] = static_cast<uint8_t>(tx_seconds >> (24 - 8 * i));
    p[44 + i] = static_cast<uint8_t>(tx_fraction >> (24 - 8 * i));
  }
  return p;
}

// Reads the big-endian 32-bit value at offset at.
uint32_t be32(const Packet& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

// Seconds are Unix seconds plus 2208988800, kept to 32 bits. The fraction is ms * 2^32 / 1000
// rounded to nearest, so 500 ms is 0x80000000. 2085978496 + 2208988800 = 2^32, which wraps to 0.
TEST(SntpTimestamp, SecondsFrom1900AndMillisecondFraction) {
  struct Case {
    int64_t unix_seconds;
    int ms;
    uint32_t seconds, fraction;
  } cases[] = {
      {0, 0, 2208988800u, 0},
      {1700000000, 500, 3908988800u, 0x80000000u},
      {1700000000, 1, 3908988800u, 4294967u},      // 4294967.296 rounds down
      {1700000000, 999, 3908988800u, 4290672329u},  // 4290672328.704 rounds up
      {2085978496, 0, 0u, 0},                       // 2036: the era wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unix_seconds) + "." + std::to_string(c.ms));
    NtpTimestamp t = sntp_timestamp(c.unix_seconds, c.ms);
    EXPECT_EQ(t.seconds, c.seconds);
    EXPECT_EQ(t.fraction, c.fraction);
  }
}

TEST(SntpBuildReply, ReplyFieldsFromTemplateRequestAndClock) {
  SntpServer server;
  server.reference_id = inet_addr("10.77.1.1");
  const NtpTimestamp now{0xE1234567u, 0x80000000u};
  Packet req = request(3, 0xDEADBEEFu, 0x01020304u);
  Packet reply{};
  ASSERT_TRUE(sntp_build_reply(server, req.data(), req.size(), now, reply));
  // 0x1C is 00 011 100: leap indicator 0, version 3, mode 4.
  EXPECT_EQ(reply[0], 0x1C);  // LI 0, VN 3, server
  // Bytes 1 to 3 are expected to be 10, 10 and 0; root delay and dispersion at 4 and 8 are 0.
  EXPECT_EQ(reply[1], 10);
  EXPECT_EQ(reply[2], 10);
  EXPECT_EQ(reply[3], 0);
  EXPECT_EQ(be32(reply, 4), 0u);
  EXPECT_EQ(be32(reply, 8), 0u);
  EXPECT_EQ(reply[12], 10);
  EXPECT_EQ(reply[13], 77);
  EXPECT_EQ(reply[14], 1);
  EXPECT_EQ(reply[15], 1);
  // Reference (16), receive (32) and transmit (40) timestamps all carry the clock value passed in.
  for (size_t at : {16, 32, 40}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(be32(reply, at), now.seconds);
    EXPECT_EQ(be32(reply, at + 4), now.fraction);
  }
  // Originate is the request's transmit timestamp, byte for byte.
  EXPECT_TRUE(std::equal(reply.begin() + 24, reply.begin() + 32, req.begin() + 40));
}

TEST(SntpBuildReply, VersionIsCappedAtThree) {
  struct Case {
    uint8_t in, out;
  } cases[] = {{4, 3}, {3, 3}, {2, 2}, {1, 1}, {7, 3}};
  // Each call passes a new transmit fraction, so every reply in this loop carries its own.
  uint32_t fraction = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.in));
    SntpServer server;
    Packet req = request(c.in, 5, 77);
    Packet reply{};
    ASSERT_TRUE(sntp_build_reply(server, req.data(), req.size(), {1, fraction++}, reply));
    EXPECT_EQ((reply[0] >> 3) & 7, c.out);
    EXPECT_EQ(reply[0] & 7, 4);
  }
}

TEST(SntpBuildReply, RequestsThatAreIgnored) {
  const uint8_t wake[] = {'w', 'a', 'k', 'e', ' ', 'u', 'p', 0};
  Packet server_mode = request(3, 1, 2, 4);
  Packet broadcast = request(3, 1, 2, 5);
  Packet good = request(4, 1, 2);
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t size;
  } cases[] = {
      {"launcher wake up", wake, sizeof wake},
      {"3-byte packet", good.data(), 3},
      {"47 bytes", good.data(), 47},
      {"server mode", server_mode.data(), server_mode.size()},
      {"broadcast mode", broadcast.data(), broadcast.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SntpServer server;
    Packet reply{};
    reply.fill(0xAA);
    // Shorter than 48 bytes, a text datagram, or mode 4 or 5 means no reply.
    EXPECT_FALSE(sntp_build_reply(server, c.data, c.size, {1, 2}, reply));
  }
  // A request with extension fields beyond 48 bytes is still answered.
  std::vector<uint8_t> longer(good.begin(), good.end());
  // Twenty extra bytes past the 48-byte header do not stop the reply.
  longer.resize(68, 0);
  SntpServer server;
  Packet reply{};
  EXPECT_TRUE(sntp_build_reply(server, longer.data(), longer.size(), {1, 2}, reply));
}

TEST(SntpBuildReply, OwnRepliesComingBackAreNotAnswered) {
  SntpServer server;
  Packet req = request(3, 100, 200);
  Packet reply{};
  ASSERT_TRUE(sntp_build_reply(server, req.data(), req.size(), {1000, 0x11111111u}, reply));
  // The reply sent back as a client request (mode rewritten) carries our transmit fraction.
  Packet looped = reply;
  // Clearing the low 3 bits and setting 3 turns the reply into a client request whose transmit
  // fraction is 0x11111111, the server's own.
  looped[0] = static_cast<uint8_t>((looped[0] & ~7) | 3);
  Packet again{};
  EXPECT_FALSE(sntp_build_reply(server, looped.data(), looped.size(), {1000, 0x22222222u}, again));

  // The ring remembers the last 10 replies: after 10 more it is forgotten.
  for (uint32_t i = 0; i < 9; ++i) {
    Packet r = request(3, 1, 5000 + i);
    ASSERT_TRUE(sntp_build_reply(server, r.data(), r.size(), {1, 0x30000000u + i}, again));
  }
  EXPECT_FALSE(sntp_build_reply(server, looped.data(), looped.size(), {1, 0x40000000u}, again));
  Packet r = request(3, 1, 6000);
  // This eleventh reply pushes out the first, so the looped packet is then answered.
  ASSERT_TRUE(sntp_build_reply(server, r.data(), r.size(), {1, 0x50000000u}, again));
  EXPECT_TRUE(sntp_build_reply(server, looped.data(), looped.size(), {1, 0x60000000u}, again));
}

TEST(SntpBuildReply, ZeroTransmitTimestampIsAnsweredByAFreshServer) {
  // Minimal clients send only the first byte; the empty ring must not match their zero.
  SntpServer server;
  // All-zero transmit timestamp, the value a client sending only byte 0 carries in bytes 40-47.
  Packet req = request(3, 0, 0);
  Packet reply{};
  EXPECT_TRUE(sntp_build_reply(server, req.data(), req.size(), {1, 123}, reply));
}

// The first address of the list is the reference id; an empty list gives 0.
TEST(SntpReferenceId, FirstOwnAddressOrZero) {
  const uint32_t two[] = {inet_addr("10.77.1.1"), inet_addr("10.77.2.1")};
  EXPECT_EQ(sntp_reference_id(two), inet_addr("10.77.1.1"));
  EXPECT_EQ(sntp_reference_id({}), 0u);
}

}  // namespace
}  // namespace quilo
