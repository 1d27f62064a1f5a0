// What the console window reads from the console link, without any widget: the frame
// assembler that parses the byte stream incrementally, the decoders of the service notices,
// and the texts the lists show for them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/console_client.h"
#include "records/transfer_entry.h"

namespace quilo::gui {

// Cuts frames out of the bytes a non-blocking socket delivers, in whatever pieces they arrive.
// A frame whose length field has its top bit set poisons the stream (failed()); a frame of 3
// bytes or less carries no code and is skipped.
class FrameAssembler {
 public:
  // Appends bytes and moves every complete message to out.
  void feed(std::span<const uint8_t> bytes, std::vector<ConsoleMessage>* out);
  bool failed() const { return failed_; }
  size_t pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  bool failed_ = false;
};

// One frame as it travels: length, code, payload (a command without payload carries one NUL).
std::vector<uint8_t> build_frame(uint32_t code, std::span<const uint8_t> payload);

// A NUL-terminated text inside a fixed field [offset, offset + size) of bytes; empty when the
// field lies outside them.
std::string field_text(std::span<const uint8_t> bytes, size_t offset, size_t size);

struct TransferStart {
  tftp::TransferEntry entry;
  uint32_t opcode = 0;  // 1 read, 2 write
  std::string address;  // dotted client address
  uint16_t port = 0;
  std::string file;
};
std::optional<tftp::TransferEntry> decode_transfer_entry(std::span<const uint8_t> bytes);
std::optional<TransferStart> decode_transfer_start(std::span<const uint8_t> bytes);
// Statistics report: count, time, then the entries (a count beyond the bytes is cut).
std::vector<tftp::TransferEntry> decode_statistics(std::span<const uint8_t> bytes);

struct LeaseRow {
  std::string address, mac;
  int64_t offered = 0, started = 0;
};
std::vector<LeaseRow> decode_leases(std::span<const uint8_t> bytes);

// Fixed text fields of a notice, in order (SYSLOG 16 + rest, DNS 1025/16/48, BINL 16/40/500,
// proxyDHCP 16/27/16/129, FTP and HTTP 16/260/400, SNTP 16).
std::vector<std::string> decode_fields(std::span<const uint8_t> bytes,
                                       std::initializer_list<size_t> sizes);
// SYSLOG: sender (16 bytes) then the message text up to its NUL or the end.
struct SyslogNotice {
  std::string from, text;
};
std::optional<SyslogNotice> decode_syslog(std::span<const uint8_t> bytes);
// Message 109: the dotted addresses (at most 30).
std::vector<std::string> decode_addresses(std::span<const uint8_t> bytes);
// Message 111: the directory lines (64 bytes each, at most 200).
std::vector<std::string> decode_directory(std::span<const uint8_t> bytes);

// Texts of the lists.
std::string transfer_peer_text(const TransferStart& s);      // "%s:%d"
std::string transfer_file_text(const TransferStart& s);      // "<name<" or ">name>"
std::string transfer_progress_text(const tftp::TransferEntry& e);
std::string transfer_total_text(const tftp::TransferEntry& e);  // size or "unknown"
// " [dd/mm hh:mm:ss.mmm]" (event lists) and "dd/mm hh:mm:ss.mmm" (SYSLOG).
std::string event_time_text(const timespec& t);
std::string syslog_time_text(const timespec& t);
std::string lease_time_text(int64_t seconds);  // "%02d/%02d %02d:%02d:%02d"; "" for 0
std::string clock_text(int64_t seconds);       // "%02d:%02d:%02d"
// "Stop Transfer" applies to a running transfer of known size only.
bool progress_is_running(const std::string& text);

// Progress window texts.
std::string gauge_title(const TransferStart& s);
std::string gauge_rate_text(const TransferStart& s, uint32_t bytes, int64_t seconds);

// Log view navigation: the filters of Ctrl+E, Ctrl+W and Ctrl+B, and the next line (from
// `from`, exclusive, in direction +1 or -1) that matches; -1 when none.
enum class LogFilter { kErrors, kWarnings, kBoth };
const char* log_filter_pattern(LogFilter f);
int next_matching_line(const std::vector<std::string>& lines, int from, int direction, LogFilter f);

// A saved window rectangle is restored only when it is well formed and lies on the virtual
// screen (as the window position rule states).
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
bool window_position_usable(const Rect& saved, const Rect& virtual_screen);
std::optional<Rect> parse_window_position(const std::string& text);  // "left,top,right,bottom"
std::string format_window_position(const Rect& r);

// Progress windows are tiled over the main window in columns (at least 3 rows each): the cell
// of the n-th window (0-based) for an area of area_height and windows of cell_height.
struct Cell {
  int column = 0, row = 0;
};
Cell gauge_cell(int index, int area_height, int cell_height);

}  // namespace quilo::gui
