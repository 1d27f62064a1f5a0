/*
 * These tests cover TFTP option negotiation. The negotiate helper builds a read or write request,
 * calls negotiate_options at the offset where options begin, then splits the OACK back into name
 * and value pairs. The table checks the pairs and the resulting block size and window under
 * several RequestSettings. Other tests check a write's tsize, the exact OACK bytes, and a scan
 * that runs to the end of a full buffer.
 */
#include <gtest/gtest.h>

#include "request_helpers.h"
#include "tftp/tftp_options.h"

namespace quilo::tftp {
namespace {

using test::buffer;
using test::datagram;

struct Outcome {
  Negotiated n;
  std::vector<std::pair<std::string, std::string>> pairs;  // the OACK's pairs
};

// The datagram is opcode 1 (read) or 2 (write), then "file.bin", "octet" and the options, each
// NUL-terminated. 2 + 9 + 6 is where the options start, and the NegotiationInput's third value is
// what a udpport answer reports.
Outcome negotiate(std::initializer_list<std::string> options, RequestSettings s = {},
                  bool read = true, uint64_t size = 5000) {
  std::initializer_list<std::string> head = {"file.bin", "octet"};
  std::vector<std::string> all(head);
  all.insert(all.end(), options);
  std::vector<uint8_t> d = {0, static_cast<uint8_t>(read ? 1 : 2)};
  for (auto& p : all) {
    d.insert(d.end(), p.begin(), p.end());
    d.push_back(0);
  }
  NegotiationInput in{read, size, 40000};
  Outcome o;
  o.n = negotiate_options(buffer(d), 2 + 9 + 6, s, in, nullptr);
  // An OACK is opcode 6 followed by NUL-terminated name and value strings, read back in pairs.
  if (!o.n.oack.empty()) {
    EXPECT_EQ(o.n.oack[0], 0);
    EXPECT_EQ(o.n.oack[1], 6);
    std::string body(o.n.oack.begin() + 2, o.n.oack.end());
    size_t pos = 0;
    while (pos < body.size()) {
      std::string name = body.c_str() + pos;
      pos += name.size() + 1;
      std::string value = body.c_str() + pos;
      pos += value.size() + 1;
      o.pairs.emplace_back(name, value);
    }
  }
  return o;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The rows show that blksize is capped at 1468 by default and at 16384 without the limit, values
// below 8 are refused, and the request's spelling is echoed. windowsize is capped at 16, unknown
// or valueless options are dropped and a repeated option is answered once. Under PXE compatibility
// only tsize and udpport are answered.
TEST(Options, NegotiationTable) {
  RequestSettings no_limit;
  no_limit.limit_blksize = 0;
  RequestSettings pxe;
  pxe.pxe_compatibility = true;
  pxe.port_option = true;
  pxe.tftp_port = 6969;
  RequestSettings off;
  off.negotiate_options = false;
  RequestSettings no_window;
  no_window.limit_windowsize = 1;
  struct Case {
    const char* what;
    Outcome o;
    Pairs pairs;
    uint32_t blksize, window;
  };
  std::vector<Case> cases = {
      {"blksize 65464 limited to 1468", negotiate({"blksize", "65464"}), {{"blksize", "1468"}}, 1468, 1},
      {"blksize 65464 without limit", negotiate({"blksize", "65464"}, no_limit), {{"blksize", "16384"}}, 16384, 1},
      {"blksize 1024", negotiate({"blksize", "1024"}), {{"blksize", "1024"}}, 1024, 1},
      {"blksize 4 refused", negotiate({"blksize", "4"}), {}, 512, 1},
      {"blksize 8", negotiate({"BlkSize", "8"}), {{"BlkSize", "8"}}, 8, 1},
      {"windowsize 32 to 16", negotiate({"windowsize", "32"}), {{"windowsize", "16"}}, 512, 16},
      {"windowsize 0", negotiate({"windowsize", "0"}), {}, 512, 1},
      {"windowsize off by limit", negotiate({"windowsize", "8"}, no_window), {}, 512, 1},
      {"tsize 0 on read", negotiate({"tsize", "0"}), {{"tsize", "5000"}}, 512, 1},
      {"unknown options", negotiate({"foo", "1", "multicast", ""}), {}, 512, 1},
      {"option without value", negotiate({"blksize"}), {}, 512, 1},
      {"timeout 5", negotiate({"timeout", "5"}), {{"timeout", "5"}}, 512, 1},
      {"timeout 0 and 256", negotiate({"timeout", "0", "timeout", "256"}), {}, 512, 1},
      {"udpport off", negotiate({"udpport", "1"}), {}, 512, 1},
      {"pxe keeps tsize and udpport",
       negotiate({"blksize", "1468", "tsize", "0", "windowsize", "4", "timeout", "2", "udpport", "0"}, pxe),
       {{"tsize", "5000"}, {"udpport", "40000"}}, 512, 1},
      {"negotiation off", negotiate({"blksize", "1468", "tsize", "0"}, off), {}, 512, 1},
      {"repeated option answered once", negotiate({"blksize", "1024", "blksize", "2048"}), {{"blksize", "1024"}}, 1024, 1},
      {"all at once",
       negotiate({"tsize", "0", "blksize", "1468", "windowsize", "8"}),
       {{"tsize", "5000"}, {"blksize", "1468"}, {"windowsize", "8"}}, 1468, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.o.pairs, c.pairs);
    EXPECT_EQ(c.o.n.blksize, c.blksize);
    EXPECT_EQ(c.o.n.window, c.window);
    EXPECT_EQ(c.o.n.window_option, c.window > 1);
  }
  // Row 14 is the PXE row, which replies from the configured tftp_port.
  EXPECT_EQ(cases[14].o.n.reply_port, 6969u);
  EXPECT_EQ(cases[11].o.n.timeout, 5u);
  // Row 12 refused both timeouts, so the timeout stays at 3.
  EXPECT_EQ(cases[12].o.n.timeout, 3u);
}

TEST(Options, WriteTsizeIsEchoedAndBecomesTheSize) {
  Outcome o = negotiate({"tsize", "123456", "blksize", "1000"}, {}, false, 0);
  EXPECT_EQ(o.pairs, (Pairs{{"tsize", "123456"}, {"blksize", "1000"}}));
  EXPECT_TRUE(o.n.tsize_announced);
  EXPECT_EQ(o.n.file_size, 123456u);
  // 123456 bytes in 1000-byte blocks is 123 full blocks plus the short final one, 124 in all.
  EXPECT_EQ(block_count(o.n.file_size, o.n.blksize), 124u);
}

// A write's tsize must be plain decimal digits that fit; anything else sets tsize_invalid and
// leaves tsize out of the OACK while blksize is still answered.
TEST(Options, WriteTsizeThatIsNoByteCountIsRefused) {
  struct Case {
    const char* value;
    bool invalid;
  } cases[] = {{"-5", true},  {"+5", true}, {"12ab", true}, {"", true}, {"99999999999999999999", true},
               {"0", false},  {"1125899906842624", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Outcome o = negotiate({"tsize", c.value, "blksize", "1000"}, {}, false, 0);
    EXPECT_EQ(o.n.tsize_invalid, c.invalid);
    EXPECT_EQ(o.n.tsize_announced, !c.invalid);
    if (c.invalid) EXPECT_EQ(o.pairs, (Pairs{{"blksize", "1000"}}));
    else EXPECT_EQ(std::to_string(o.n.file_size), c.value);
  }
}

TEST(Options, OackBytesExact) {
  Outcome o = negotiate({"blksize", "1468", "tsize", "0"});
  // sizeof includes the literal's final NUL, so the last value is NUL-terminated like the others.
  const char expected[] = "\0\6blksize\0" "1468\0tsize\0" "5000";
  EXPECT_EQ(std::vector<uint8_t>(o.n.oack.begin(), o.n.oack.end()),
            std::vector<uint8_t>(expected, expected + sizeof expected));
}

TEST(Options, ScanStopsAtTheBufferEnd) {
  // Pairs packed up to the 516-byte limit: a value cut at the end ends the scan, and the
  // OACK never outgrows the reply buffer.
  std::vector<uint8_t> d = datagram(1, {"f", "octet"});
  // Pairs are added past 600 bytes while the scan stops at the 516-byte limit; 10 is 2 + "f\0" +
  // "octet\0".
  while (d.size() < 600) {
    for (const char* p : {"tsize", "0"}) {
      d.insert(d.end(), p, p + strlen(p));
      d.push_back(0);
    }
  }
  RequestSettings s;
  NegotiationInput in{true, 4000000000ull, 1};
  Negotiated n = negotiate_options(buffer(d), 10, s, in, nullptr);
  EXPECT_LE(n.oack.size(), kReplyBuffer);
  // The size comes from the NegotiationInput and is not reduced by the repeated tsize options.
  EXPECT_EQ(n.file_size, 4000000000ull);
}

}  // namespace
}  // namespace quilo::tftp
