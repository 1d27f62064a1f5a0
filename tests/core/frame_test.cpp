#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  if (service != kHandshakeOk) shutdown(p.a, SHUT_RDWR);  // as the service closes a refused link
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

// A client that does not know the password picks its own challenge and sends a proof it made
// up: the service must refuse it having sent nothing but its first block (version and a random
// challenge), so the client has nothing to test password guesses against.
TEST(Handshake, ServiceSaysNothingDerivedBeforeTheConsoleProves) {
  for (bool reflect : {false, true}) {
    SCOPED_TRACE(reflect ? "the service's own block reflected" : "a chosen challenge");
    Pair p;
    auto service = std::async(std::launch::async, [&] {
      return console_handshake(p.a, kServiceSide, 12, "secret", 2);
    });
    uint8_t block[22];
    ASSERT_EQ(read(p.b, block, 22), 22);  // the service's block with its challenge
    uint8_t mine[22] = {0, 20, 12, 0, 0, 0, 'c', 'h', 'o', 's', 'e', 'n'};
    ASSERT_EQ(write(p.b, reflect ? block : mine, 22), 22);
    ASSERT_EQ(write(p.b, block, 22), 22);  // a "proof": the service's own challenge back
    EXPECT_EQ(service.get(), kHandshakeBadPassword);
    uint8_t more[32];
    EXPECT_EQ(recv(p.b, more, sizeof more, MSG_DONTWAIT), -1);  // nothing more was sent
  }
}

TEST(Handshake, ProofDependsOnSidePasswordAndBothChallenges) {
  uint8_t c1[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t c2[12] = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  uint8_t base[12], other[12];
  handshake_proof(kServiceSide, "pw", c1, c2, base);
  struct Case {
    const char* name;
    HandshakeSide side;
    const char* password;
    const uint8_t* first;
    const uint8_t* second;
  } cases[] = {
      {"other side", kConsoleSide, "pw", c1, c2},
      {"other password", kServiceSide, "pw2", c1, c2},
      {"challenges swapped", kServiceSide, "pw", c2, c1},
      {"other first challenge", kServiceSide, "pw", c2, c2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handshake_proof(c.side, c.password, c.first, c.second, other);
    EXPECT_NE(std::memcmp(base, other, 12), 0);
  }
}

// One deadline for the whole exchange: a peer that sends a byte now and then, each within the
// time limit, is still cut off when the limit is over; a block of another length ends it at once.
TEST(Handshake, WholeExchangeHasOneDeadline) {
  {
    SCOPED_TRACE("drip");
    Pair p;
    auto drip = std::async(std::launch::async, [&] {
      const uint8_t bytes[] = {0x00, 0x14, 12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
      for (uint8_t b : bytes) {
        if (send(p.b, &b, 1, MSG_NOSIGNAL) != 1) return;
        usleep(400 * 1000);
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(console_handshake(p.a, kServiceSide, 12, "pw", 2), kFrameTimeout);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(2900));
    shutdown(p.a, SHUT_RDWR);
    drip.wait();
  }
  {
    SCOPED_TRACE("a length of 0x7fff");
    Pair p;
    const uint8_t head[] = {0x7f, 0xff, 1};
    ASSERT_EQ(write(p.b, head, sizeof head), (ssize_t)sizeof head);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(console_handshake(p.a, kServiceSide, 12, "pw", 5), kFrameSocketError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
}

// A peer that stops reading: the frame that does not fit gives up after the time limit, and the
// connection is shut down, so the peer's reader sees its end instead of a cut frame.
TEST(Frame, SendToAPeerThatDoesNotReadIsBounded) {
  Pair p;
  std::vector<uint8_t> payload(30000, 7);
  auto t0 = std::chrono::steady_clock::now();
  bool sent = true;
  for (int i = 0; i < 200 && sent; ++i) sent = send_frame(p.a, 1, payload.data(), payload.size(), 300);
  EXPECT_FALSE(sent);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  std::vector<uint8_t> sink(1 << 16);
  ssize_t n;
  int reads = 0;
  while ((n = recv(p.b, sink.data(), sink.size(), MSG_DONTWAIT)) > 0 && reads < 10000) ++reads;
  EXPECT_EQ(n, 0);  // the end of the stream, not "would block"
}

TEST(Handshake, SilentPeerTimesOut) {
  Pair p;
  EXPECT_EQ(console_handshake(p.a, kServiceSide, 12, "pw", 1), kFrameTimeout);
}

}  // namespace
}  // namespace quilo
