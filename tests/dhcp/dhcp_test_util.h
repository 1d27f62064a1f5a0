// Request builders and a log collector shared by the DHCP unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "dhcp/dhcp_log.h"
#include "dhcp/dhcp_packet.h"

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

// Collects log lines (installed as the DHCP log sink).
struct LogCapture {
  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> l;
    return l;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static void sink(int level, const std::string& text) {
    std::lock_guard g(mu());
    lines().emplace_back(level, text);
  }
  LogCapture() {
    lines().clear();
    set_dhcp_log_sink(&LogCapture::sink);
  }
  ~LogCapture() { set_dhcp_log_sink(nullptr); }
  bool has(const std::string& text, int level = -1) const {
    std::lock_guard g(mu());
    for (auto& [l, t] : lines())
      if (t == text && (level < 0 || l == level)) return true;
    return false;
  }
  int count(const std::string& text) const {
    std::lock_guard g(mu());
    int n = 0;
    for (auto& [l, t] : lines()) n += t == text;
    return n;
  }
  std::string all() const {
    std::lock_guard g(mu());
    std::string s;
    for (auto& [l, t] : lines()) s += std::to_string(l) + " " + t + "\n";
    return s;
  }
};

}  // namespace quilo::dhcp::test
