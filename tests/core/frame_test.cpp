#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

#include "link/tcp4u_exchg.h"

namespace quilo {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(Frame, RoundTripCarriesCodeAndPayload) {
  Pair p;
  std::vector<uint8_t> payload(17704, 0x5A);
  ASSERT_TRUE(send_frame(p.a, 105, payload.data(), payload.size()));
  std::vector<uint8_t> buf(17708);
  ASSERT_EQ(receive_frame(p.b, buf.data(), buf.size(), 1), 17708);
  EXPECT_EQ(buf[0], 105);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[4], 0x5A);
  EXPECT_EQ(buf[17707], 0x5A);
}

TEST(Frame, WireBytes) {
  Pair p;
  ASSERT_TRUE(send_frame(p.a, 0x01020304, "ab", 2));
  uint8_t raw[8];
  ASSERT_EQ(read(p.b, raw, sizeof raw), 8);
  const uint8_t expected[8] = {0x00, 0x06, 0x04, 0x03, 0x02, 0x01, 'a', 'b'};
  EXPECT_EQ(std::memcmp(raw, expected, 8), 0);
}

TEST(Frame, LimitsAndFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool close_after;
    int timeout;
    int expected;
  } cases[] = {
      {"top bit set", {0x80, 0x00}, false, 1, kFrameTooLong},
      {"0xFFFF", {0xFF, 0xFF, 1, 2}, false, 1, kFrameTooLong},
      {"cut in the middle", {0x00, 0x10, 1, 2, 3}, true, 1, kFrameClosed},
      {"closed before length", {}, true, 1, kFrameClosed},
      {"nothing arrives", {}, false, 1, kFrameTimeout},
      {"do not wait", {}, false, -1, kFrameTimeout},
      {"short message", {0x00, 0x02, 9, 9}, false, 1, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.bytes.empty()) {
      ASSERT_EQ(write(p.a, c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
    }
    if (c.close_after) {
      close(p.a);
      p.a = -1;
    }
    uint8_t buf[64];
    EXPECT_EQ(receive_frame(p.b, buf, sizeof buf, c.timeout), c.expected);
  }
  Pair p;
  std::vector<uint8_t> big(kFrameMaxLength, 0);
  EXPECT_FALSE(send_frame(p.a, 1, big.data(), big.size()));  // length + 4 would pass 32767
}

int run_pair(const std::string& service_pw, const std::string& console_pw, uint32_t sv,
             uint32_t cv, int* console_result) {
  Pair p;
  auto console = std::async(std::launch::async, [&] {
    return console_handshake(p.b, kConsoleSide, cv, console_pw, 2);
  });
  int service = console_handshake(p.a, kServiceSide, sv, service_pw, 2);
  *console_result = console.get();
  return service;
}

TEST(Handshake, Outcomes) {
  int console = 0;
  EXPECT_EQ(run_pair("dorma8107", "dorma8107", 12, 12, &console), kHandshakeOk);
  EXPECT_EQ(console, kHandshakeOk);
  EXPECT_EQ(run_pair("dorma8107", "wrong", 12, 12, &console), kHandshakeBadPassword);
  EXPECT_EQ(console, kHandshakeBadPassword);
  EXPECT_EQ(run_pair("dorma8107", "dorma8107", 12, 11, &console), kHandshakeBadVersion);
  EXPECT_EQ(console, kHandshakeBadVersion);
}

// A client that does not know the password sends the service's own challenge back as its
// answer (and as its challenge): the proof must not be reflectable.
TEST(Handshake, ReflectedChallengeIsRefused) {
  Pair p;
  auto service = std::async(std::launch::async, [&] {
    return console_handshake(p.a, kServiceSide, 12, "secret", 2);
  });
  uint8_t block[22];
  ASSERT_EQ(read(p.b, block, 22), 22);  // the service's block with its challenge
  // Present the same block as our own challenge.
  ASSERT_EQ(write(p.b, block, 22), 22);
  uint8_t answer[22];
  ASSERT_EQ(read(p.b, answer, 22), 22);  // the service's proof for "our" challenge
  // Reflect it as our answer to the service's challenge.
  ASSERT_EQ(write(p.b, answer, 22), 22);
  EXPECT_EQ(service.get(), kHandshakeBadPassword);
}

TEST(Handshake, ProofDependsOnSideAndPassword) {
  uint8_t challenge[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t a[12], b[12], c[12];
  handshake_proof(kServiceSide, "pw", challenge, a);
  handshake_proof(kConsoleSide, "pw", challenge, b);
  handshake_proof(kServiceSide, "pw2", challenge, c);
  EXPECT_NE(std::memcmp(a, b, 12), 0);
  EXPECT_NE(std::memcmp(a, c, 12), 0);
}

TEST(Handshake, SilentPeerTimesOut) {
  Pair p;
  EXPECT_EQ(console_handshake(p.a, kServiceSide, 12, "pw", 1), kFrameTimeout);
}

}  // namespace
}  // namespace quilo
