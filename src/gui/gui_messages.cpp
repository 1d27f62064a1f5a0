/*
 * Splits the console byte stream into frames and builds outgoing frames, decodes the fixed-layout
 * payloads of console messages into records and rows, and formats the texts the window shows:
 * transfer progress, times, log filters, window positions and the grid cells of transfer gauges.
 * Record loops stop at their count, a cap, or when fewer bytes than a record remain, so short
 * input gives nullopt, fewer rows or empty fields.
 */
#include "gui/gui_messages.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace quilo::gui {

void FrameAssembler::feed(std::span<const uint8_t> bytes, std::vector<ConsoleMessage>* out) {
  if (failed_) return;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  // Each frame is a 2-byte big-endian length L, then L bytes: a 4-byte little-endian code and the
  // payload. Example: 00 06 01 00 00 00 41 00 gives code 1 with payload "A\0"; an incomplete frame
  // at the end stays buffered for the next feed.
  while (buf_.size() - pos >= 2) {
    const uint16_t len = static_cast<uint16_t>(buf_[pos] << 8 | buf_[pos + 1]);
    // A length with the top bit set fails the assembler for good: the buffer is dropped and later
    // feeds do nothing.
    if (len & 0x8000) {
      failed_ = true;
      buf_.clear();
      return;
    }
    if (buf_.size() - pos - 2 < len) break;
    const uint8_t* p = buf_.data() + pos + 2;
    // Frames shorter than 4 bytes carry no code and are skipped.
    if (len >= 4) {
      ConsoleMessage m;
      ByteReader r(p, len);
      m.code = r.u32le();
      m.payload.assign(p + 4, p + len);
      out->push_back(std::move(m));
    }
    pos += 2u + len;
  }
  // Consumed frames are erased once here rather than one by one.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::vector<uint8_t> build_frame(uint32_t code, std::span<const uint8_t> payload) {
  static const uint8_t kNul = 0;
  // An empty payload becomes one NUL byte, so a frame without payload is 00 05, the code, then 00.
  if (payload.empty()) payload = std::span<const uint8_t>(&kNul, 1);
  std::vector<uint8_t> out(6 + payload.size());
  ByteWriter w(out);
  // The length counts the code and the payload but not its own two bytes.
  w.u16be(static_cast<uint16_t>(payload.size() + 4));
  w.u32le(code);
  w.bytes(payload);
  return out;
}

std::string field_text(std::span<const uint8_t> bytes, size_t offset, size_t size) {
  ByteReader r(bytes);
  auto f = r.sub(offset, size);
  // Gives the bytes up to the first NUL in the window, or the whole window when it has none; empty
  // when the window yields no bytes.
  if (f.empty()) return {};
  const void* nul = std::memchr(f.data(), 0, f.size());
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - f.data()) : f.size();
  return std::string(reinterpret_cast<const char*>(f.data()), n);
}

namespace {
tftp::TransferEntry read_entry(ByteReader& r) {
  tftp::TransferEntry e;
  e.number = r.u32le();
  e.others_at_start = r.u32le();
  e.bytes = r.u32le();
  e.recoveries = r.u32le();
  e.file_size = r.u32le();
  e.start_time = static_cast<int64_t>(r.u64le());
  e.start_time_copy = static_cast<int64_t>(r.u64le());
  e.state = r.u32le();
  // The entry's last 4 bytes are skipped.
  r.skip(4);
  return e;
}
}  // namespace

std::optional<tftp::TransferEntry> decode_transfer_entry(std::span<const uint8_t> bytes) {
  if (bytes.size() < tftp::kTransferEntrySize) return std::nullopt;
  ByteReader r(bytes);
  return read_entry(r);
}

std::optional<TransferStart> decode_transfer_start(std::span<const uint8_t> bytes) {
  if (bytes.size() < tftp::kStartRecordSize) return std::nullopt;
  ByteReader r(bytes);
  TransferStart s;
  s.entry = read_entry(r);
  s.opcode = r.u32le();
  r.skip(2);  // family
  // The port is big-endian while the other numbers are little-endian; the file name is a 260-byte
  // field right after 8 skipped bytes.
  s.port = r.u16be();
  s.address = ipv4_text(r.raw32());
  r.skip(8);
  s.file = field_text(bytes, r.pos(), 260);
  return s;
}

std::vector<tftp::TransferEntry> decode_statistics(std::span<const uint8_t> bytes) {
  std::vector<tftp::TransferEntry> out;
  ByteReader r(bytes);
  uint32_t count = r.u32le();
  r.skip(8);
  // Entries are read until the count, kMaxReportedTransfers or the bytes run out, whichever comes
  // first.
  for (uint32_t i = 0; i < count && i < tftp::kMaxReportedTransfers && r.has(tftp::kTransferEntrySize); ++i)
    out.push_back(read_entry(r));
  return out;
}

std::vector<LeaseRow> decode_leases(std::span<const uint8_t> bytes) {
  // Each lease is 59 bytes: a 16-byte address text, a 27-byte MAC text, then two 64-bit times.
  constexpr size_t kEntry = 59;
  std::vector<LeaseRow> out;
  ByteReader r(bytes);
  uint32_t count = r.u32le();
  for (uint32_t i = 0; i < count && r.has(kEntry); ++i) {
    LeaseRow l;
    size_t at = r.pos();
    l.address = field_text(bytes, at, 16);
    l.mac = field_text(bytes, at + 16, 27);
    r.skip(43);
    l.offered = static_cast<int64_t>(r.u64le());
    l.started = static_cast<int64_t>(r.u64le());
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> decode_fields(std::span<const uint8_t> bytes,
                                       std::initializer_list<size_t> sizes) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n : sizes) {
    // Fields follow one another by their sizes; one cut by the end is shortened and those past it
    // are empty. Example: sizes {4, 8} over 6 bytes give 4 bytes, then 2.
    size_t avail = at < bytes.size() ? std::min(n, bytes.size() - at) : 0;
    out.push_back(avail ? field_text(bytes, at, avail) : std::string());
    at += n;
  }
  return out;
}

std::optional<SyslogNotice> decode_syslog(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  SyslogNotice n;
  // The sender is a 16-byte text; all the rest is the message.
  n.from = field_text(bytes, 0, 16);
  n.text = field_text(bytes, 16, bytes.size() - 16);
  return n;
}

std::vector<std::string> decode_addresses(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  ByteReader r(bytes);
  uint32_t count = r.u32le();
  // 8-byte entries with the address in the first 4 bytes, at most 30 of them.
  for (uint32_t i = 0; i < count && i < 30 && r.has(8); ++i) {
    uint32_t a = r.raw32();
    r.skip(4);
    out.push_back(ipv4_text(a));
  }
  return out;
}

std::vector<std::string> decode_directory(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  ByteReader r(bytes);
  uint32_t count = r.u32le();
  // 64-byte lines, at most 200, with trailing CR and LF removed.
  for (uint32_t i = 0; i < count && i < 200 && r.has(64); ++i) {
    std::string line = field_text(bytes, r.pos(), 64);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(std::move(line));
    r.skip(64);
  }
  return out;
}

std::string transfer_peer_text(const TransferStart& s) { return strprintf("%s:%d", s.address.c_str(), s.port); }

std::string transfer_file_text(const TransferStart& s) {
  // Opcode 2 is marked with '>' around the file name and any other opcode with '<'.
  const char mark = s.opcode == 2 ? '>' : '<';
  return strprintf("%c%s%c", mark, s.file.c_str(), mark);
}

std::string transfer_progress_text(const tftp::TransferEntry& e) {
  switch (e.state) {
    case tftp::kStateEnded: return "100%";
    case tftp::kStateCanceled: return "STPD";
    case tftp::kStateFailed: return "ERR";
    default: break;
  }
  // Sizes up to 100 have no percent since size / 100 would be 0; 1000 of 4000 bytes give 1000 / 40
  // = "25%".
  if (e.file_size <= 100) return "N/A";
  return strprintf("%d%%", static_cast<int>(e.bytes / (e.file_size / 100)));
}

std::string transfer_total_text(const tftp::TransferEntry& e) {
  return e.file_size == 0 ? "unknown" : std::to_string(e.file_size);
}

std::string event_time_text(const timespec& t) {
  tm lt{};
  localtime_r(&t.tv_sec, &lt);
  // Day before month and milliseconds from tv_nsec, with a leading space and brackets.
  return strprintf(" [%02d/%02d %02d:%02d:%02d.%03d]", lt.tm_mday, lt.tm_mon + 1, lt.tm_hour, lt.tm_min,
                   lt.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
}

std::string syslog_time_text(const timespec& t) {
  tm lt{};
  localtime_r(&t.tv_sec, &lt);
  return strprintf("%02d/%02d %02d:%02d:%02d.%03d", lt.tm_mday, lt.tm_mon + 1, lt.tm_hour, lt.tm_min,
                   lt.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
}

std::string lease_time_text(int64_t seconds) {
  // A time of 0 gives an empty text.
  if (seconds == 0) return {};
  time_t s = static_cast<time_t>(seconds);
  tm lt{};
  localtime_r(&s, &lt);
  return strprintf("%02d/%02d %02d:%02d:%02d", lt.tm_mday, lt.tm_mon + 1, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

std::string clock_text(int64_t seconds) {
  time_t s = static_cast<time_t>(seconds);
  tm lt{};
  localtime_r(&s, &lt);
  return strprintf("%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
}

// One or two digits and a percent sign matched whole, so "100%", "N/A", "STPD" and "ERR" all count
// as not running.
bool progress_is_running(const std::string& text) { return regex_match_full("\\d{1,2}%", text); }

std::string gauge_title(const TransferStart& s) {
  return strprintf("%s %s %s", s.file.c_str(), s.opcode == 2 ? "from" : "to", s.address.c_str());
}

std::string gauge_rate_text(const TransferStart& s, uint32_t bytes, int64_t seconds) {
  // Whole bytes per second; with no elapsed seconds the byte count itself is shown. Example: 9000
  // bytes in 3 s give 3000.
  const uint32_t rate = seconds > 0 ? static_cast<uint32_t>(bytes / static_cast<uint64_t>(seconds)) : bytes;
  return strprintf("%u Bytes %s \t %u Bytes/sec", bytes, s.opcode == 2 ? "rcvd" : "sent", rate);
}

const char* log_filter_pattern(LogFilter f) {
  switch (f) {
    case LogFilter::kErrors: return " Err: ";
    case LogFilter::kWarnings: return " Warn: ";
    // The patterns are regular expressions; kBoth is the alternation of the other two.
    case LogFilter::kBoth: return " Err: | Warn: ";
  }
  // Reached only for a value outside the enum.
  return " Err: ";
}

int next_matching_line(const std::vector<std::string>& lines, int from, int direction, LogFilter f) {
  const char* pattern = log_filter_pattern(f);
  const int n = static_cast<int>(lines.size());
  // The search starts one step beyond from and moves by direction; from -1 with direction 1 starts
  // at the first line, and -1 means nothing matched.
  for (int i = from + direction; i >= 0 && i < n; i += direction)
    if (regex_search(pattern, lines[static_cast<size_t>(i)])) return i;
  return -1;
}

bool window_position_usable(const Rect& r, const Rect& v) {
  if (r.left >= r.right || r.top >= r.bottom) return false;
  // Accepts a window only when at least 20 pixels of its right end lie right of the area's left
  // edge, its left edge lies left of the area's right edge, and its top lies inside the area or at
  // most 20 pixels above it.
  return r.right - 20 >= v.left && r.left < v.right && r.top + 20 >= v.top && r.top < v.bottom;
}

std::optional<Rect> parse_window_position(const std::string& text) {
  Rect r;
  char tail = 0;
  // Exactly four comma-separated integers: %c catches any trailing character, so "1,2,3,4" parses
  // while "1,2,3,4x" or a trailing space yields 5 and is rejected.
  if (std::sscanf(text.c_str(), "%d,%d,%d,%d%c", &r.left, &r.top, &r.right, &r.bottom, &tail) != 4)
    return std::nullopt;
  return r;
}

std::string format_window_position(const Rect& r) {
  return strprintf("%d,%d,%d,%d", r.left, r.top, r.right, r.bottom);
}

Cell gauge_cell(int index, int area_height, int cell_height) {
  // Rows are the cells that fit in the area, never fewer than 3 (also for a zero cell height);
  // gauges fill a column before the next. Example: 600 high with 120-high cells gives 5 rows, so
  // index 7 is column 1, row 2.
  int rows = cell_height > 0 ? area_height / cell_height : 3;
  if (rows < 3) rows = 3;
  return Cell{index / rows, index % rows};
}

}  // namespace quilo::gui
