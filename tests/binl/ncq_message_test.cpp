// NCQ parsing, the NCR layouts byte for byte, the OriSrc comparison and the console record.
#include "binl/ncq_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quilo::binl {
namespace {

std::vector<uint8_t> ncq(uint16_t vendor, uint16_t device, uint16_t compare, const std::string& ori,
                         bool nul = true) {
  // The fixed part up to the OriSrc offset is filled with 0xEE, so a parser reading an unset byte
  // as a field would produce values the checks reject.
  std::vector<uint8_t> m(kNcqOffOriSrc, 0xEE);  // bytes the parser must not read as fields
  const uint8_t head[] = {0x81, 'N', 'C', 'Q'};
  std::memcpy(m.data(), head, 4);
  // Fields are little-endian: vendor 0x8086 is stored as 0x86 at 36 and 0x80 at 37.
  m[36] = vendor & 0xFF, m[37] = vendor >> 8;
  m[38] = device & 0xFF, m[39] = device >> 8;
  m[52] = compare & 0xFF, m[53] = compare >> 8;
  m.insert(m.end(), ori.begin(), ori.end());
  // Without the NUL, OriSrc runs to the end of the datagram.
  if (nul) m.push_back(0);
  return m;
}

// parse_ncq fills the request only on kOk, so every failing case must leave ori_src as
// "untouched"; OriSrc ends at its first NUL or at the datagram's end, and the whole datagram may
// be at most kNcqMaxLength bytes.
TEST(NcqParse, FieldsAndBounds) {
  const std::string ori = "\\\\QUILO\\WIA_RIS_SHARE\\WIA_RIS\\xp";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NcqStatus status;
    std::string ori_src;
  };
  auto trailing = ncq(0x8086, 0x100E, 33, ori);
  // Bytes after the terminating NUL must not reach ori_src.
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  auto longest = ncq(0x8086, 0x100E, 33, std::string(kNcqMaxLength - kNcqOffOriSrc, 'a'), false);
  auto too_long = ncq(0x8086, 0x100E, 33, std::string(kNcqMaxLength - kNcqOffOriSrc + 1, 'a'), false);
  auto too_short = ncq(0x8086, 0x100E, 33, "", false);
  // After building with an empty, unterminated OriSrc, dropping one byte makes the datagram end
  // one byte before the OriSrc offset.
  too_short.pop_back();
  // The signature is checked before the length: three bytes give kNotNcq, while the signature
  // alone gives kTooShort.
  const Case cases[] = {
      {"terminated", ncq(0x8086, 0x100E, 33, ori), NcqStatus::kOk, ori},
      {"bytes after the NUL ignored", trailing, NcqStatus::kOk, ori},
      {"no NUL: ends with the datagram", ncq(0x8086, 0x100E, 33, ori, false), NcqStatus::kOk, ori},
      {"no OriSrc at all", ncq(0x8086, 0x100E, 33, "", false), NcqStatus::kOk, ""},
      {"1500 bytes", longest, NcqStatus::kOk, std::string(kNcqMaxLength - kNcqOffOriSrc, 'a')},
      {"1501 bytes", too_long, NcqStatus::kTooLong, ""},
      {"ends before OriSrc", too_short, NcqStatus::kTooShort, ""},
      {"signature only", {0x81, 'N', 'C', 'Q'}, NcqStatus::kTooShort, ""},
      {"NCR", {0x82, 'N', 'C', 'R', 4, 0, 0, 0}, NcqStatus::kNotNcq, ""},
      {"three bytes", {0x81, 'N', 'C'}, NcqStatus::kNotNcq, ""},
      {"DHCP", std::vector<uint8_t>(300, 1), NcqStatus::kNotNcq, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NcqRequest q;
    q.ori_src = "untouched";
    ASSERT_EQ(parse_ncq(c.bytes, &q), c.status);
    if (c.status != NcqStatus::kOk) {
      EXPECT_EQ(q.ori_src, "untouched");
      continue;
    }
    EXPECT_EQ(q.vendor, 0x8086);
    EXPECT_EQ(q.device, 0x100E);
    EXPECT_EQ(q.compare_length, 33);
    EXPECT_EQ(q.ori_src, c.ori_src);
  }
}

// The kind is read from the first four bytes; anything shorter, including an empty buffer, is
// kOther.
TEST(NcqParse, MessageKinds) {
  const std::vector<uint8_t> ncq_sig = {0x81, 'N', 'C', 'Q'}, ncr_sig = {0x82, 'N', 'C', 'R'},
                             other = {0x01, 0x01, 0x06, 0x00}, shorter = {0x81, 'N', 'C'};
  EXPECT_EQ(binl_message_kind(ncq_sig), BinlMessageKind::kNcq);
  EXPECT_EQ(binl_message_kind(ncr_sig), BinlMessageKind::kNcr);
  EXPECT_EQ(binl_message_kind(other), BinlMessageKind::kOther);
  EXPECT_EQ(binl_message_kind(shorter), BinlMessageKind::kOther);
  EXPECT_EQ(binl_message_kind({}), BinlMessageKind::kOther);
}

// Widens each byte by appending a zero byte and ends with a two-byte terminator, so "E1000" takes
// 12 bytes.
void wide(std::vector<uint8_t>& out, const char* s) {
  for (; *s; ++s) out.insert(out.end(), {static_cast<uint8_t>(*s), 0});
  out.insert(out.end(), {0, 0});
}

// A 36-byte head of nine little-endian 32-bit fields, then three wide texts and the parameter
// block; the device id text "PCI\VEN_80AB&DEV_100E" is built from the vendor and device in
// upper-case hex.
TEST(NcrBuild, PositiveLayoutByteForByte) {
  std::vector<uint8_t> want = {
      0x82, 'N', 'C', 'R',  // signature
      176, 0, 0, 0,         // total length
      0, 0, 0, 0,           // status
      2, 0, 0, 0,           //
      36, 0, 0, 0,          // device id at
      80, 0, 0, 0,          // driver file at (36 + 2 * 22)
      100, 0, 0, 0,         // service at (80 + 2 * 10)
      62, 0, 0, 0,          // parameter block size
      112, 0, 0, 0,         // parameter block at (100 + 2 * 6)
  };
  wide(want, "PCI\\VEN_80AB&DEV_100E");
  wide(want, "e1000.sys");
  wide(want, "E1000");
  // The \000 octal escapes keep a following digit from joining the escape: "\0002" is a NUL then
  // '2'.
  const char params[] = "Description\0002\0Ris NIC Card\0Characteristics\0001\000132\0BusType\0001\0005\0";
  want.insert(want.end(), params, params + sizeof params);  // its own NUL is the closing one
  want.insert(want.end(), {0, 0});
  ASSERT_EQ(want.size(), 176u);
  EXPECT_EQ(build_ncr(0x80AB, 0x100E, "e1000.sys", "E1000"), want);
}

TEST(NcrBuild, EightBitTextsWidenedUnchanged) {
  // The size is 36 head bytes, 44 for the device id, 4 for the one-byte driver, 2 for the empty
  // service, 62 for parameters and 2 closing bytes.
  const auto m = build_ncr(1, 2, "\xE9", "");
  // The driver name's one byte becomes E9 00, not a code-page conversion.
  EXPECT_EQ(m[80], 0xE9);
  EXPECT_EQ(m[81], 0x00);
  EXPECT_EQ(m.size(), 36u + 44 + 4 + 2 + 62 + 2);
}

TEST(NcrBuild, NegativeIsTwelveBytes) {
  const auto m = build_negative_ncr();
  const std::vector<uint8_t> want = {0x82, 'N', 'C', 'R', 4, 0, 0, 0, 0x0D, 0x00, 0x00, 0xC0};
  // The negative reply carries a length field of 4 and a fixed status; the bytes are compared
  // exactly.
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.end()), want);
}

// Matching behaves like strncmp returning zero over the first n characters: case counts, a text
// that ends before n compares its end, and n of 0 always matches.
TEST(OriSrc, ComparedLikeStrncmp) {
  const std::string key = "\\\\QUILO\\WIA_RIS_SHARE\\WIA_RIS\\xp";
  struct Case {
    const char* name;
    std::string ori;
    size_t n;
    bool match;
  } cases[] = {
      {"whole key", key, key.size(), true},
      {"n past both ends", key, 300, true},
      {"prefix within n", key.substr(0, 20), 20, true},
      {"shorter text, n past it", key.substr(0, 20), key.size(), false},
      {"longer text, n past the key", key + "2", 300, false},
      {"longer text, n at the key", key + "2", key.size(), true},
      {"letter case differs", "\\\\quilo\\WIA_RIS_SHARE\\WIA_RIS\\xp", key.size(), false},
      {"n of 0", "anything", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ori_src_matches(key, c.ori, c.n), c.match);
  }
}

TEST(ConsoleRecord, FieldsPaddedAndCut) {
  // The record is 556 bytes: address at 0 in 16, message at 16 in 40, text at 56 in 500; the
  // 600-character text is cut to 499 so a NUL still ends it at 555.
  const auto r = binl_console_record("192.168.100.200", "NCR KO", std::string(600, 'x'));
  ASSERT_EQ(r.size(), 556u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "192.168.100.200");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 16)), "NCR KO");
  EXPECT_EQ(r[16 + 6], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 56)), std::string(499, 'x'));
  EXPECT_EQ(r[555], 0);
}

}  // namespace
}  // namespace quilo::binl
