// XDR streams: literal bytes both ways, and every way a short or lying input is refused.
#include <gtest/gtest.h>

#include <vector>

#include "nfs/xdr.h"

namespace quilo::nfs {
namespace {

using Bytes = std::vector<uint8_t>;

// The expected 48 bytes hold -2 as two's complement FF FF FF FE, the u64 with its high word first,
// TRUE as 1, and the empty string as a lone zero length word.
TEST(Xdr, WritesAndReadsEachTypeAsLiteralBytes) {
  Bytes buf(128);
  O_Stream out(buf);
  out.u32(0x01020304);
  out.i32(-2);
  out.u64(0x1122334455667788ull);
  out.boolean(true);
  out.string("abcde");                 // 5 bytes + 3 padding
  out.opaque(Bytes{0xAA, 0xBB, 0xCC, 0xDD});  // no padding
  out.fixed(Bytes{0x01, 0x02});        // fixed: no length, 2 padding
  out.string("");
  const Bytes expect = {
      0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
      0x77, 0x88, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 'a',  'b',  'c',  'd',
      'e',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(Bytes(out.written().begin(), out.written().end()), expect);

  I_Stream in(expect);
  EXPECT_EQ(in.u32(), 0x01020304u);
  EXPECT_EQ(in.i32(), -2);
  EXPECT_EQ(in.u64(), 0x1122334455667788ull);
  EXPECT_TRUE(in.boolean());
  // The string argument is an upper bound on the length read; 16 leaves room for five.
  EXPECT_EQ(in.string(16), "abcde");
  auto o = in.opaque(4);
  EXPECT_EQ(Bytes(o.begin(), o.end()), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  auto f = in.fixed(2);
  EXPECT_EQ(Bytes(f.begin(), f.end()), (Bytes{0x01, 0x02}));
  EXPECT_EQ(in.string(0), "");
  EXPECT_EQ(in.remaining(), 0u);
}

// Each case gives too few bytes or a length the data cannot back. Examples are 6 bytes promised
// with 2 present, huge lengths with only 4 bytes, length 9 over the limit of 8 even with 16 bytes
// present, 5 bytes missing their 3 padding bytes, a boolean other than 0 or 1, and fixed(3)
// without its padding byte.
TEST(Xdr, ShortOrLyingInputThrowsAndNeverReadsPastTheBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    int op;  // 0 u32, 1 u64, 2 string(max 8), 3 boolean, 4 fixed(3)
  };
  const Case cases[] = {
      {"empty u32", {}, 0},
      {"three bytes for u32", {1, 2, 3}, 0},
      {"seven bytes for u64", {1, 2, 3, 4, 5, 6, 7}, 1},
      {"length past the end", {0, 0, 0, 6, 'a', 'b'}, 2},
      {"length 0x7fffffff", {0x7F, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}, 2},
      {"length 0xffffffff", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}, 2},
      {"longer than allowed", {0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}, 2},
      {"padding missing", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}, 2},
      {"boolean 2", {0, 0, 0, 2}, 3},
      {"fixed without padding", {1, 2, 3}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I_Stream in(c.bytes);
    // Wrapping the switch in a lambda lets EXPECT_THROW check a single call, whichever case it is.
    auto run = [&] {
      switch (c.op) {
        case 0: in.u32(); break;
        case 1: in.u64(); break;
        case 2: in.string(8); break;
        case 3: in.boolean(); break;
        default: in.fixed(3); break;
      }
    };
    EXPECT_THROW(run(), XdrError);
  }
}

// The 8-byte buffer holds the first word, but "toolong" needs 4 + 7 + 1 = 12 more bytes, so the
// stream fails. truncate(4) rewinds to the first word and clears the failure. reserve on the
// then-full buffer returns nullptr and fails the stream again.
TEST(Xdr, OutputPastTheBufferFailsTheStreamAndTruncateRecovers) {
  Bytes buf(8);
  O_Stream out(buf);
  out.u32(1);
  out.string("toolong");
  EXPECT_FALSE(out.ok());
  out.truncate(4);
  EXPECT_TRUE(out.ok());
  out.u32(7);
  EXPECT_EQ(Bytes(out.written().begin(), out.written().end()), (Bytes{0, 0, 0, 1, 0, 0, 0, 7}));
  EXPECT_EQ(out.reserve(1), nullptr);
  EXPECT_FALSE(out.ok());
}

}  // namespace
}  // namespace quilo::nfs
