// Framing of a session's byte stream without sockets: every way of cutting the stream into
// reads must give the same records, over-long lines must not swallow the next line, and record
// lengths decided by a callback must hold across reads.
#include "net/session_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilo {
namespace {

// Writes what the framer hands over as "R:<record>" and "O:<head>".
class Collect final : public SessionFramer::Sink {
 public:
  // Each result is stored with its prefix. Returning false once the list reaches stop_after asks
  // the framer to stop; with stop_after 0 that never happens, since the list holds at least one
  // entry after a push.
  bool Record(std::string_view r) override {
    out.push_back("R:" + std::string(r));
    return out.size() != stop_after;
  }
  bool Oversized(std::string_view head) override {
    out.push_back("O:" + std::string(head));
    return out.size() != stop_after;
  }
  std::vector<std::string> out;
  size_t stop_after = 0;
};

// Feeds stream in reads of chunk bytes (0: all at once).
std::vector<std::string> frame(const SessionOptions& options, std::string_view stream,
                               size_t chunk, SessionFramer::Result* last = nullptr) {
  // A fresh framer per call, so no pending bytes carry over between cases.
  SessionFramer framer(options);
  Collect sink;
  // The result starts as kMore, which is what an empty stream reports.
  SessionFramer::Result r = SessionFramer::Result::kMore;
  // A chunk of 0 means one read of the whole stream. An empty stream gets 1 so the step is never
  // zero.
  if (chunk == 0) chunk = stream.size() ? stream.size() : 1;
  for (size_t at = 0; at < stream.size() && r == SessionFramer::Result::kMore; at += chunk)
    r = framer.Feed(stream.substr(at, chunk), sink);
  if (last) *last = r;
  return sink.out;
}

using Lines = std::vector<std::string>;

TEST(SessionFramerTest, LinesAreTheSameHoweverTheStreamIsCut) {
  struct Case {
    const char* name;
    SessionOptions options;
    std::string stream;
    Lines expected;
  };
  // The count of 10 takes in the literal's closing zero too, so the stream ends with a NUL. With
  // NUL as a line end and empty lines skipped, that NUL adds no record.
  const std::string nul_end("A\0B\r\n\r\nC\n", 10);
  const Case cases[] = {
      {"CRLF", SessionOptions::Lines(10), "USER a\r\nPASS b\r\n", {"R:USER a", "R:PASS b"}},
      {"LF", SessionOptions::Lines(10), "USER a\nPASS b\n", {"R:USER a", "R:PASS b"}},
      {"mixed, empty line kept", SessionOptions::Lines(10), "a\r\n\nb\n", {"R:a", "R:", "R:b"}},
      {"CR inside a line stays", SessionOptions::Lines(10), "a\rb\r\n", {"R:a\rb"}},
      {"no end yet: nothing", SessionOptions::Lines(10), "NOOP", {}},
      {"CR, LF and NUL end lines, empty ones skipped",
       SessionOptions::Lines(10, std::string_view("\r\n\0", 3), true), nul_end,
       {"R:A", "R:B", "R:C"}},
      {"exactly the maximum, CRLF", SessionOptions::Lines(4), "abcd\r\nef\r\n", {"R:abcd", "R:ef"}},
      {"over-long line reported once, next line kept", SessionOptions::Lines(4),
       "abcdefghij\r\nok\r\n", {"O:abcd", "R:ok"}},
      {"over-long line ended by CR only", SessionOptions::Lines(4, "\r\n", true),
       "abcdefgh\rok\n", {"O:abcd", "R:ok"}},
  };
  for (const auto& c : cases) {
    // Chunks of 1, 2, 3 and 7 bytes split CRLF pairs and line ends at different points; all of
    // them must give the same records as a single read.
    for (size_t chunk : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(frame(c.options, c.stream, chunk), c.expected);
    }
  }
}

TEST(SessionFramerTest, OverLongLineWithoutEndIsDroppedAsItArrives) {
  const SessionOptions options = SessionOptions::Lines(8);
  SessionFramer framer(options);
  Collect sink;
  // This feeds 100,000 bytes with no line end. Only the first 8 are reported, once, as the head of
  // the over-long line.
  for (int i = 0; i < 1000; ++i) framer.Feed(std::string(100, 'x'), sink);
  EXPECT_EQ(sink.out, Lines{"O:xxxxxxxx"});
  EXPECT_EQ(framer.pending(), 0u) << "the rest of an over-long line is not kept";
  // The "tail\r\n" still belongs to the over-long line and is dropped; only "next" becomes a
  // record.
  framer.Feed("tail\r\nnext\r\n", sink);
  EXPECT_EQ(sink.out, (Lines{"O:xxxxxxxx", "R:next"}));
}

TEST(SessionFramerTest, StoppingKeepsTheRestUndelivered) {
  const SessionOptions options = SessionOptions::Lines(10);
  SessionFramer framer(options);
  Collect sink;
  sink.stop_after = 1;
  // The sink refuses more after the first record, so Feed reports kStopped and NOOP is never
  // handed over.
  EXPECT_EQ(framer.Feed("QUIT\r\nNOOP\r\n", sink), SessionFramer::Result::kStopped);
  EXPECT_EQ(sink.out, Lines{"R:QUIT"});
}

// Record marking: a 4-byte big-endian mark (top bit: last fragment) and the fragment. The
// length callback walks the fragments seen so far; the record ends with the last fragment.
size_t marked_length(std::string_view seen) {
  // at is the offset of the next mark. The result is the whole record length, marks included. For
  // fragment("part-a", false) + fragment("part-b", true), the first mark gives length 6, so at
  // becomes 10; the second, marked last, gives 6, and 20 is returned.
  size_t at = 0;
  for (;;) {
    if (seen.size() < at + 4) return kNeedMoreBytes;
    const auto* b = reinterpret_cast<const unsigned char*>(seen.data() + at);
    const uint32_t mark = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    const size_t length = mark & 0x7FFFFFFF;
    // A zero-length fragment can never end, so the record is refused outright.
    if (length == 0) return kBadRecord;
    at += 4 + length;
    if (mark & 0x80000000) return at;
    if (seen.size() < at) return kNeedMoreBytes;
  }
}

std::string fragment(std::string_view body, bool last) {
  const uint32_t mark = uint32_t(body.size()) | (last ? 0x80000000u : 0);
  // Each char keeps the low eight bits of its shift, which puts the mark in big-endian order.
  std::string out{char(mark >> 24), char(mark >> 16), char(mark >> 8), char(mark)};
  return out + std::string(body);
}

TEST(SessionFramerTest, RecordsOfCallbackDecidedLengthHoldAcrossReads) {
  // Records longer than 64 bytes, marks included, count as oversized.
  const SessionOptions options = SessionOptions::Records(marked_length, 64);
  const std::string one = fragment("call-one", true);
  const std::string two = fragment("part-a", false) + fragment("part-b", true);
  // 4 + 100 = 104 bytes is over the 64-byte maximum, so this record is reported and skipped.
  const std::string big = fragment(std::string(100, 'z'), true);
  const std::string after = fragment("after", true);
  struct Case {
    const char* name;
    std::string stream;
    Lines expected;
    SessionFramer::Result result;
  };
  // In the last case the first mark, not marked last, covers the 60 bytes after it. That fragment
  // alone fills all 64 bytes while the record goes on, so no length within the maximum can be
  // found.
  const Case cases[] = {
      {"two records", one + two, {"R:" + one, "R:" + two}, SessionFramer::Result::kMore},
      {"half a record", two.substr(0, 13), {}, SessionFramer::Result::kMore},
      {"oversized record skipped, next delivered", big + after,
       {"O:" + big.substr(0, 4), "R:" + after}, SessionFramer::Result::kMore},
      {"length that can never be", fragment("", true) + one, {}, SessionFramer::Result::kBad},
      {"no length within the maximum", std::string(4, '\0').replace(3, 1, "\x3c") +
                                            std::string(60, 'f') + fragment("x", false),
       {}, SessionFramer::Result::kBad},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(5)}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      SessionFramer::Result r;
      Lines got = frame(options, c.stream, chunk, &r);
      // An oversized record is reported with what had arrived of it when it was decided.
      if (!got.empty() && got[0].rfind("O:", 0) == 0) got[0] = got[0].substr(0, 6);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(r, c.result);
    }
  }
}

}  // namespace
}  // namespace quilo
