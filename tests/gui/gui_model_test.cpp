// The console's link model: frames cut from a byte stream however it is split, the notices
// decoded from the bytes the services send, and the texts and rules of the lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "gui/gui_messages.h"
#include "platform/bytes.h"

namespace quilo::gui {
namespace {

// Concatenates the built frames in list order, so a test can cut one continuous byte stream
// wherever it likes and still expect the same messages back.
std::vector<uint8_t> stream_of(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& msgs) {
  std::vector<uint8_t> out;
  for (const auto& [code, payload] : msgs) {
    auto f = build_frame(code, payload);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(FrameAssembler, SameMessagesHoweverTheStreamIsCut) {
  const std::vector<uint8_t> big(17704, 0xAB);  // the DHCP settings record, the largest payload
  // Three frames: a NUL-terminated text line, the large payload, and a four-byte value, so cuts
  // land inside headers, codes and payloads alike.
  const auto stream = stream_of({{1, {'l', 'i', 'n', 'e', 0}}, {105, big}, {108, {0x01, 0x70, 0, 0}}});
  const struct {
    const char* name;
    size_t piece;
  } cases[] = {{"whole", stream.size()}, {"one byte at a time", 1}, {"two bytes", 2}, {"odd pieces", 7},
               {"larger than a frame header", 4097}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAssembler a;
    std::vector<ConsoleMessage> got;
    // Each slice is std::min(piece, remaining), so the last slice is shorter when the stream size
    // is not a multiple of the piece size.
    for (size_t at = 0; at < stream.size(); at += c.piece)
      a.feed(std::span<const uint8_t>(stream).subspan(at, std::min(c.piece, stream.size() - at)), &got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, 1u);
    EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), std::string("line\0", 5));
    EXPECT_EQ(got[1].code, 105u);
    EXPECT_EQ(got[1].payload, big);
    EXPECT_EQ(got[2].code, 108u);
    EXPECT_EQ(got[2].payload, (std::vector<uint8_t>{0x01, 0x70, 0, 0}));
    // Nothing may remain buffered once the whole stream is fed, which shows the last frame was
    // taken out complete.
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_FALSE(a.failed());
  }
}

TEST(FrameAssembler, ShortFramesSkippedAndTopBitLengthPoisons) {
  FrameAssembler a;
  std::vector<ConsoleMessage> got;
  // A 3-byte frame carries no code: skipped; the next frame still arrives.
  const uint8_t shorty[] = {0x00, 0x03, 1, 2, 3};
  // The three bytes following the length are consumed as that frame's body, so the assembler is
  // back at a frame boundary for the next feed.
  a.feed(shorty, &got);
  auto f = build_frame(214, {});
  a.feed(f, &got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 214u);
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>{0});  // a command without payload carries a NUL
  // A frame whose first length byte has its top bit set; after it the assembler reports failure.
  const uint8_t bad[] = {0x80, 0x00, 1, 0, 0, 0};
  a.feed(bad, &got);
  EXPECT_TRUE(a.failed());
  // A well-formed frame fed after the failure yields nothing, so failure is sticky and every later
  // byte is dropped.
  a.feed(f, &got);
  EXPECT_EQ(got.size(), 1u);
}

TEST(FrameAssembler, FrameBytesAsTheLinkCarriesThem) {
  const uint8_t payload[] = {0x2A, 0, 0, 0};
  // Worked layout: a two-byte big-endian length 0x0008 counts the 4 code bytes plus the 4 payload
  // bytes, then code 200 (0xC8) little-endian, then the payload unchanged.
  EXPECT_EQ(build_frame(200, payload), (std::vector<uint8_t>{0x00, 0x08, 0xC8, 0, 0, 0, 0x2A, 0, 0, 0}));
}

TEST(Notices, TransferRecordsDecodeWhatTheServerEncodes) {
  tftp::TransferEntry e;
  e.number = 7;
  e.bytes = 123456;
  e.recoveries = 3;
  e.file_size = 1000000;
  e.start_time = 1700000000;
  e.start_time_copy = 1700000000;
  e.state = tftp::kStateRunning;
  // The server-side encoder builds the record that the console decoder must read back field for
  // field, so both sides share one layout.
  auto rec = tftp::encode_start_record(e, 1, inet_addr("127.0.0.1"), htons(40001), "boot\\pxe.0");
  auto s = decode_transfer_start(rec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.number, 7u);
  EXPECT_EQ(s->entry.bytes, 123456u);
  EXPECT_EQ(s->entry.file_size, 1000000u);
  EXPECT_EQ(s->entry.start_time, 1700000000);
  EXPECT_EQ(s->opcode, 1u);
  EXPECT_EQ(s->address, "127.0.0.1");
  EXPECT_EQ(s->port, 40001);
  EXPECT_EQ(s->file, "boot\\pxe.0");
  EXPECT_EQ(transfer_peer_text(*s), "127.0.0.1:40001");
  // Opcode 1 wraps the file name in '<' marks and opcode 2, set below, wraps it in '>' marks.
  EXPECT_EQ(transfer_file_text(*s), "<boot\\pxe.0<");
  EXPECT_EQ(gauge_title(*s), "boot\\pxe.0 to 127.0.0.1");
  s->opcode = 2;
  EXPECT_EQ(transfer_file_text(*s), ">boot\\pxe.0>");
  // With opcode 2, 5000 bytes over 2 seconds gives 5000 / 2 = 2500 Bytes/sec, labelled as
  // received.
  EXPECT_EQ(gauge_rate_text(*s, 5000, 2), "5000 Bytes rcvd \t 2500 Bytes/sec");
  // The same record cut to 323 bytes is refused rather than decoded from partial fields.
  EXPECT_FALSE(decode_transfer_start(std::span<const uint8_t>(rec).first(323)));

  e.state = tftp::kStateEnded;
  // The plain entry encoding keeps state and recovery count, which the start record is not checked
  // for here.
  auto end = decode_transfer_entry(tftp::encode_transfer_entry(e));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, tftp::kStateEnded);
  EXPECT_EQ(end->recoveries, 3u);

  tftp::TransferEntry two[2] = {e, e};
  two[1].number = 8;
  // Statistics start with a count at byte 0 followed by the entries; the first argument is a time
  // value encoded alongside them.
  auto stats = tftp::encode_statistics(1700000005, two);
  auto got = decode_statistics(stats);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].number, 8u);
  // A count larger than the bytes is cut to the entries present.
  stats[0] = 50;
  EXPECT_EQ(decode_statistics(stats).size(), 2u);
}

TEST(Notices, LeaseListAndFixedFieldNotices) {
  // A four-byte row count, then two 59-byte rows: 16 bytes of address text, 27 of MAC text, and
  // two 64-bit little-endian times (16 + 27 + 8 + 8 = 59).
  std::vector<uint8_t> leases(4 + 2 * 59, 0);
  ByteWriter w(leases);
  w.u32le(2);
  w.fixed_text("10.0.0.100", 16);
  w.fixed_text("02:11:00:00:00:01", 27);
  w.u64le(1700000000);
  w.u64le(1700000001);
  w.fixed_text("10.0.0.101", 16);
  w.fixed_text("-", 27);
  w.u64le(1700000100);
  w.u64le(0);
  auto rows = decode_leases(leases);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "10.0.0.100");
  EXPECT_EQ(rows[0].mac, "02:11:00:00:00:01");
  // The row's start time comes from the second of the two 64-bit values, 1700000001, not the
  // first.
  EXPECT_EQ(rows[0].started, 1700000001);
  EXPECT_EQ(rows[1].mac, "-");
  // A zero time is shown as an empty cell.
  EXPECT_EQ(lease_time_text(0), "");

  // 676 = 16 + 260 + 400, the three fixed field widths, so the fields begin at offsets 0, 16 and
  // 276.
  std::vector<uint8_t> http(676, 0);
  std::memcpy(http.data(), "127.0.0.1", 9);
  std::memcpy(http.data() + 16, "/index.html", 11);
  std::memcpy(http.data() + 276, "200 OK", 6);
  auto f = decode_fields(http, {16, 260, 400});
  EXPECT_EQ(f, (std::vector<std::string>{"127.0.0.1", "/index.html", "200 OK"}));
  // A short record gives empty fields, never a read past its end.
  EXPECT_EQ(decode_fields(std::span<const uint8_t>(http).first(20), {16, 260, 400}),
            (std::vector<std::string>{"127.0.0.1", "/ind", ""}));

  // A 16-byte sender address field followed by the message; sizeof text includes the closing NUL,
  // so the text is terminated inside the buffer.
  std::vector<uint8_t> syslog(16, 0);
  std::memcpy(syslog.data(), "10.1.2.3", 8);
  const char text[] = "<13>hello";
  syslog.insert(syslog.end(), text, text + sizeof text);
  auto n = decode_syslog(syslog);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->from, "10.1.2.3");
  EXPECT_EQ(n->text, "<13>hello");

  // A count, then 8-byte slots with the address in the first 4 bytes and zeros after; the second
  // slot's trailing 4 bytes stay zero from the vector.
  std::vector<uint8_t> addrs(4 + 2 * 8, 0);
  ByteWriter a(addrs);
  a.u32le(2);
  uint32_t one = inet_addr("192.168.1.5"), two = inet_addr("10.9.8.7");
  a.bytes(&one, 4);
  a.zeros(4);
  a.bytes(&two, 4);
  EXPECT_EQ(decode_addresses(addrs), (std::vector<std::string>{"192.168.1.5", "10.9.8.7"}));
}

TEST(Lists, TransferProgressTexts) {
  const struct {
    const char* name;
    uint32_t bytes, size, state;
    const char* progress;
    const char* total;
  } cases[] = {
      {"unknown size", 5000, 0, tftp::kStateRunning, "N/A", "unknown"},
      {"size of 100 bytes", 50, 100, tftp::kStateRunning, "N/A", "100"},
      {"half", 500000, 1000000, tftp::kStateRunning, "50%", "1000000"},
      {"ended well with unknown size", 5000, 0, tftp::kStateEnded, "100%", "unknown"},
      {"cancelled", 10, 1000000, tftp::kStateCanceled, "STPD", "1000000"},
      {"failed", 10, 1000000, tftp::kStateFailed, "ERR", "1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tftp::TransferEntry e;
    e.bytes = c.bytes;
    e.file_size = c.size;
    e.state = c.state;
    EXPECT_EQ(transfer_progress_text(e), c.progress);
    EXPECT_EQ(transfer_total_text(e), c.total);
  }
  // Only a running transfer of known size can be stopped from the list.
  for (const char* yes : {"0%", "7%", "99%"}) EXPECT_TRUE(progress_is_running(yes)) << yes;
  // "100%" is refused like the state texts, and so are a bare "%" and a number without '%'.
  for (const char* no : {"100%", "N/A", "STPD", "ERR", "%", "5"}) EXPECT_FALSE(progress_is_running(no)) << no;
}

TEST(Lists, LogNavigationByKind) {
  const std::vector<std::string> lines = {
      "[1] TFTP Inf: start",          // 0
      "[2] TFTP Err: File not found",  // 1
      "[3] DHCP Warn: pool low",       // 2
      "[4] plain",                     // 3
      "[5] HTTP Err: bad request",     // 4
      "[6] Errors: not a kind",        // 5
  };
  const struct {
    const char* name;
    int from, dir;
    LogFilter f;
    int want;
  } cases[] = {
      {"first error from the top", -1, +1, LogFilter::kErrors, 1},
      {"next error after the first", 1, +1, LogFilter::kErrors, 4},
      {"no error after the last", 4, +1, LogFilter::kErrors, -1},
      {"previous error", 4, -1, LogFilter::kErrors, 1},
      {"warning", -1, +1, LogFilter::kWarnings, 2},
      {"both after an error", 1, +1, LogFilter::kBoth, 2},
      {"both backwards", 4, -1, LogFilter::kBoth, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_matching_line(lines, c.from, c.dir, c.f), c.want);
  }
}

TEST(Lists, SavedWindowPositionRule) {
  // Rectangles are left, top, right, bottom: the inverted case has right below left, and the
  // parsed text keeps that order.
  const Rect screen{0, 0, 1920, 1080};
  const struct {
    const char* name;
    Rect r;
    bool usable;
  } cases[] = {
      {"on the screen", {100, 100, 900, 600}, true},
      {"left edge just visible", {-780, 100, 20, 600}, true},
      {"entirely left of the screen", {-900, 100, 19, 600}, false},
      {"entirely right of all monitors", {1920, 100, 2500, 600}, false},
      {"title bar above the top", {100, -21, 900, 600}, false},
      {"below the bottom", {100, 1080, 900, 1500}, false},
      {"inverted", {900, 100, 100, 600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_position_usable(c.r, screen), c.usable);
  }
  auto r = parse_window_position("10,20,810,620");
  ASSERT_TRUE(r);
  EXPECT_EQ(format_window_position(*r), "10,20,810,620");
  // Exactly four comma-separated numbers are required; three or five are refused.
  EXPECT_FALSE(parse_window_position("10,20,810"));
  EXPECT_FALSE(parse_window_position("10,20,810,620,5"));
}

TEST(Lists, ProgressWindowsTileInColumnsOfAtLeastThree) {
  EXPECT_EQ(gauge_cell(0, 600, 120).row, 0);
  // With 600 and 120, 600 / 120 = 5 cells fit a column, so indices 0 to 4 share column 0 and index
  // 5 starts column 1.
  EXPECT_EQ(gauge_cell(4, 600, 120).row, 4);
  EXPECT_EQ(gauge_cell(5, 600, 120).column, 1);
  // A short window still stacks three before starting a column.
  EXPECT_EQ(gauge_cell(2, 100, 120).column, 0);
  EXPECT_EQ(gauge_cell(3, 100, 120).column, 1);
}

}  // namespace
}  // namespace quilo::gui
