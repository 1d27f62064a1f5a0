#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quilo {
namespace {

const std::array<uint8_t, 8> kSample = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteReader, EachWidthInBothOrders) {
  struct Case {
    const char* name;
    uint64_t (*read)(ByteReader&);
    uint64_t expected;
    size_t width;
  };
  const Case cases[] = {
      {"u8", [](ByteReader& r) -> uint64_t { return r.u8(); }, 0x01, 1},
      {"u16be", [](ByteReader& r) -> uint64_t { return r.u16be(); }, 0x0102, 2},
      {"u16le", [](ByteReader& r) -> uint64_t { return r.u16le(); }, 0x0201, 2},
      {"u32be", [](ByteReader& r) -> uint64_t { return r.u32be(); }, 0x01020304, 4},
      {"u32le", [](ByteReader& r) -> uint64_t { return r.u32le(); }, 0x04030201, 4},
      {"u64be", [](ByteReader& r) -> uint64_t { return r.u64be(); }, 0x0102030405060708ull, 8},
      {"u64le", [](ByteReader& r) -> uint64_t { return r.u64le(); }, 0x0807060504030201ull, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly enough bytes: the read succeeds and ends at the end.
    ByteReader exact(std::span<const uint8_t>(kSample.data(), c.width));
    EXPECT_EQ(c.read(exact), c.expected);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(exact.remaining(), 0u);
    // One byte short: zero, the reader fails, the cursor stays.
    ByteReader shorter(std::span<const uint8_t>(kSample.data(), c.width - 1));
    EXPECT_EQ(c.read(shorter), 0u);
    EXPECT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.pos(), 0u);
  }
}

TEST(ByteReader, FailureIsStickyAndPositionalReadsStayInside) {
  ByteReader r(kSample);
  EXPECT_EQ(r.u32be(), 0x01020304u);
  EXPECT_EQ(r.u64le(), 0u);  // four bytes left: fails
  EXPECT_EQ(r.u8(), 0u);     // a later read that would fit fails too
  EXPECT_FALSE(r.ok());

  ByteReader p(kSample);
  EXPECT_EQ(p.u16be_at(6), 0x0708u);
  EXPECT_FALSE(p.u16be_at(7).has_value());
  EXPECT_FALSE(p.u32le_at(SIZE_MAX - 1).has_value());  // no wrap-around of pos + width
  EXPECT_EQ(p.raw32_at(0), 0x04030201u);
  EXPECT_TRUE(p.sub(8, 0).empty());
  EXPECT_TRUE(p.sub(4, 5).empty());
  EXPECT_EQ(p.sub(4, 4).size(), 4u);
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.pos(), 0u);
}

TEST(ByteReader, StringsSpansAndSeeks) {
  const uint8_t text[] = {'a', 'b', 0, 'c', 'd'};
  ByteReader r(text, sizeof text);
  EXPECT_EQ(r.cstring(), "ab");
  EXPECT_EQ(r.cstring(), "");  // "cd" has no NUL within the bytes
  EXPECT_FALSE(r.ok());

  ByteReader s(kSample);
  EXPECT_EQ(s.take(3).size(), 3u);
  EXPECT_EQ(s.rest().size(), 5u);
  EXPECT_TRUE(s.seek(8));
  EXPECT_FALSE(s.seek(9));
  EXPECT_FALSE(s.ok());

  ByteReader empty(nullptr, 5);  // a null pointer is never read, whatever size comes with it
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.u8(), 0u);
}

TEST(ByteWriter, WritesBothOrdersAndRefusesWhatDoesNotFit) {
  std::array<uint8_t, 16> buf{};
  ByteWriter w(buf);
  EXPECT_TRUE(w.u16be(0x0102));
  EXPECT_TRUE(w.u16le(0x0102));
  EXPECT_TRUE(w.u32be(0x0A0B0C0D));
  EXPECT_TRUE(w.u64le(0x1122334455667788ull));
  const std::array<uint8_t, 16> expected = {0x01, 0x02, 0x02, 0x01, 0x0A, 0x0B, 0x0C, 0x0D,
                                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(buf, expected);
  EXPECT_FALSE(w.u8(0xFF));  // full: nothing written, the writer fails
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 16u);

  std::array<uint8_t, 6> small{};
  ByteWriter t(small);
  EXPECT_TRUE(t.fixed_text("abcdef", 4));  // cut to three characters and a NUL
  EXPECT_FALSE(t.cstring("xy"));            // three bytes needed, two left: nothing written
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.end()),
            (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0}));

  std::array<uint8_t, 4> patch{};
  ByteWriter p(patch);
  EXPECT_TRUE(p.u16be_at(2, 0xBEEF));
  EXPECT_FALSE(p.u16be_at(3, 0x1234));
  EXPECT_EQ(patch[2], 0xBE);
  EXPECT_EQ(patch[3], 0xEF);
  EXPECT_EQ(p.pos(), 0u);

  ByteWriter past(std::span<uint8_t>(patch), 5);  // a start past the end fails at once
  EXPECT_FALSE(past.ok());
  EXPECT_FALSE(past.u8(1));
}

}  // namespace
}  // namespace quilo
