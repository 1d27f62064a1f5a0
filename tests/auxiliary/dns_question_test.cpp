/*
 * Builds DNS messages byte by byte and tests three checks on them. dns_is_simple_query filters a
 * whole message; dns_parse_question turns the single question into a dotted name, type and class;
 * dns_question_accepted decides which type and class pairs are served. query composes header,
 * encoded name and type and class, and each case then alters one byte or the length to hit one
 * rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auxiliary/dns_question.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

// A 12-byte header with id 0x1234, flags2 in byte 2 and both counts big-endian. For example
// header(0x01, 1) has RD set and bytes 4 and 5 equal to 00 01, with ARCOUNT in bytes 10 and 11.
Bytes header(uint8_t flags2, uint16_t qdcount, uint16_t arcount = 0) {
  return Bytes{0x12, 0x34, flags2, 0x00, uint8_t(qdcount >> 8), uint8_t(qdcount),
               0,    0,    0,      0,    uint8_t(arcount >> 8), uint8_t(arcount)};
}

// Length-prefixed labels ended by a zero byte: {"host", "lan"} becomes 4 h o s t 3 l a n 0, which
// is 10 bytes. An empty list gives the single 0 of the root name.
Bytes encode_name(const std::vector<std::string>& labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// Header with RD and one question, then the name, then QTYPE and QCLASS as big-endian 16-bit
// values, both defaulting to 1.
Bytes query(const std::vector<std::string>& labels, uint16_t qtype = 1, uint16_t qclass = 1) {
  Bytes q = header(0x01, 1);
  Bytes n = encode_name(labels);
  q.insert(q.end(), n.begin(), n.end());
  q.insert(q.end(), {uint8_t(qtype >> 8), uint8_t(qtype), uint8_t(qclass >> 8), uint8_t(qclass)});
  return q;
}

TEST(DnsQueryShape, OnlyPlainSingleQuestionQueries) {
  const Bytes wake = {'w', 'a', 'k', 'e', ' ', 'u', 'p', 0};
  Bytes status = query({"a"});
  // The opcode sits in bits 3 to 6 of byte 2, so 0x10 >> 3 is opcode 2; this also clears RD.
  status[2] = 0x10;  // opcode 2
  Bytes two = query({"a"});
  // Byte 5 is the low byte of QDCOUNT, giving two questions.
  two[5] = 2;
  Bytes response = query({"a"});
  response[2] |= 0x80;
  Bytes big = query({"a"});
  // Zero padding to 1025 bytes puts the message one byte over the 1024-byte limit without changing
  // its question.
  big.resize(1025);
  struct Case {
    const char* name;
    Bytes msg;
    bool simple;
  } cases[] = {
      {"plain A query", query({"host", "lan"}), true},
      {"launcher wake up", wake, false},
      {"opcode 2 status", status, false},
      {"two questions", two, false},
      {"response bit set", response, false},
      {"header cut short", Bytes(11, 0), false},
      {"larger than 1024 bytes", big, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_is_simple_query(c.msg.data(), c.msg.size()), c.simple);
  }
}

TEST(DnsParseQuestion, GoodQuestionsGiveDottedNameTypeAndClass) {
  std::string long_label(63, 'x');
  std::vector<std::string> many;
  // 1023 name bytes + terminator: the largest name accepted.
  for (int i = 0; i < 15; ++i) many.push_back(long_label);  // 15 * 64 = 960
  many.push_back(std::string(62, 'y'));                      // + 63 = 1023
  struct Case {
    const char* name;
    Bytes msg;
    std::string dotted;
    uint16_t qtype;
  } cases[] = {
      {"two labels", query({"host", "lan"}, 1), "host.lan", 1},
      {"NS question", query({"boot", "example", "org"}, 2), "boot.example.org", 2},
      {"root name", query({}, 5), "", 5},
      {"high bytes kept", query({"\xE9t\xE9"}, 1), "\xE9t\xE9", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsQuestion q;
    // Every case is built with class 1, so qclass is checked against 1 for all of them; a root
    // name parses to the empty string and bytes above 0x7F are kept unchanged.
    ASSERT_TRUE(dns_parse_question(c.msg.data(), c.msg.size(), q));
    EXPECT_EQ(q.name, c.dotted);
    EXPECT_EQ(q.qtype, c.qtype);
    EXPECT_EQ(q.qclass, 1);
  }
  DnsQuestion q;
  Bytes m = query(many);
  ASSERT_TRUE(dns_parse_question(m.data(), m.size(), q));
  EXPECT_EQ(q.name.size(), 1022u);  // 1023 bytes less the first length byte
  // The first 63-byte label comes back followed by the dot that joins it to the next.
  EXPECT_EQ(q.name.substr(0, 64), long_label + ".");
}

TEST(DnsParseQuestion, MalformedQuestionsAreRefused) {
  Bytes good = query({"host", "lan"});
  // Dropping the last two bytes removes QCLASS only.
  Bytes no_class(good.begin(), good.end() - 2);
  Bytes edns = good;  // an OPT record after the question
  // An 11-byte OPT record is appended and byte 11, the low byte of ARCOUNT, is set to 1, so the
  // message is otherwise well formed.
  edns.insert(edns.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  edns[11] = 1;
  Bytes past_end = header(0x01, 1);  // label of 9 in a 5-byte name
  past_end.insert(past_end.end(), {9, 'a', 'b', 'c', 'd', 0, 0, 1, 0, 1});
  Bytes pointer = header(0x01, 1);
  // 0xC0 0x0C is a compression pointer to offset 12; a question name must be written out in full.
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 0, 1, 0, 1});
  Bytes no_zero = header(0x01, 1);
  // After "abc" the bytes 0x01 read as further labels that run to the end without a zero byte.
  no_zero.insert(no_zero.end(), {3, 'a', 'b', 'c', 0x01, 0x01, 0x01, 0x01});
  // 17 labels of 1 + 63 bytes each make 1088 name bytes, over the 1023 limit.
  std::vector<std::string> labels(17, std::string(63, 'z'));  // 1088 name bytes
  Bytes too_long = query(labels);
  Bytes huge = header(0x01, 1);
  // The 1031 bytes after the header are all 1s, one over the 1030-byte limit on the question.
  huge.resize(12 + 1031, 1);
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"QCLASS missing", no_class},
      {"EDNS record after the question", edns},
      {"label runs past the name", past_end},
      {"compression pointer", pointer},
      {"no terminating zero", no_zero},
      {"name over 1023 bytes", too_long},
      {"question over 1030 bytes", huge},
      {"header only", header(0x01, 1)},
      {"header cut short", Bytes(5, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsQuestion q;
    EXPECT_FALSE(dns_parse_question(c.msg.data(), c.msg.size(), q));
  }
  // Every truncation of a good query is refused.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE("truncated to " + std::to_string(len));
    DnsQuestion q;
    EXPECT_FALSE(dns_parse_question(good.data(), len, q));
  }
}

// Only types 1, 2 and 5 in class 1 are accepted; type 28, 15 or 255 and class 3 or 255 are
// refused. The name "x" plays no part in the result.
TEST(DnsParseQuestion, AcceptedTypesAndClasses) {
  struct Case {
    uint16_t qtype, qclass;
    bool accepted;
  } cases[] = {{1, 1, true},  {2, 1, true},  {5, 1, true},   {28, 1, false},
               {15, 1, false}, {1, 3, false}, {255, 1, false}, {1, 255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.qtype) + " class " + std::to_string(c.qclass));
    DnsQuestion q{"x", c.qtype, c.qclass};
    EXPECT_EQ(dns_question_accepted(q), c.accepted);
  }
}

}  // namespace
}  // namespace quilo
