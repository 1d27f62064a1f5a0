// Request builders and a log capture shared by the DHCP unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "dhcp/dhcp_packet.h"
#include "platform/log_sink.h"

namespace quilo::dhcp::test {

using Bytes = std::vector<uint8_t>;

struct Opt {
  uint8_t code;
  Bytes data;
};

inline Opt opt_text(uint8_t code, const std::string& s) { return {code, Bytes(s.begin(), s.end())}; }

// A 1758-byte zeroed buffer holding a BOOTREQUEST with cookie and the given options.
inline Bytes make_request(std::initializer_list<Opt> opts, const uint8_t* mac = nullptr,
                          bool cookie = true) {
  Bytes m(kDhcpBufferSize, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0xDE; m[5] = 0xAD; m[6] = 0xBE; m[7] = 0xEF;
  static const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  for (int i = 0; i < 6; ++i) m[28 + i] = (mac ? mac : kMac)[i];
  size_t p = 236;
  if (cookie) {
    m[p++] = 0x63; m[p++] = 0x82; m[p++] = 0x53; m[p++] = 0x63;
  } else {
    p = 240;
  }
  for (const auto& o : opts) {
    m[p++] = o.code;
    m[p++] = static_cast<uint8_t>(o.data.size());
    for (auto b : o.data) m[p++] = b;
  }
  m[p] = 255;
  return m;
}

// Collects the lines logged while it lives: a LogCollector installed as the process's log
// sink, the previous sink put back afterwards.
class LogCapture {
 public:
  LogCapture() : previous_(set_process_log(&collector_)) {}
  ~LogCapture() { set_process_log(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const LogList& entries() const { return collector_.entries; }
  // A line with exactly this text (and this level, when given).
  bool has(const std::string& text, std::optional<int> level = std::nullopt) const {
    for (const auto& e : entries())
      if (e.text == text && (!level || e.level == *level)) return true;
    return false;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& e : entries()) n += e.text == text;
    return n;
  }
  std::string all() const {
    std::string s;
    for (const auto& e : entries()) s += std::to_string(e.level) + " " + e.text + "\n";
    return s;
  }

 private:
  LogCollector collector_;
  LogSink* previous_;
};

}  // namespace quilo::dhcp::test
