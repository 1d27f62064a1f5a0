// Loopback client helpers for the server tests: connect, send, read with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quilo::test {

using Clock = std::chrono::steady_clock;

inline int ms_since(Clock::time_point t0) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A connected socket, or -1. Small writes go out at once, so split writes stay split.
inline int connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// A socket connected from source (a 127.0.0.0/8 address in host order, e.g. 0x7F000002), or -1.
inline int connect_from(uint32_t source, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

inline bool send_text(int s, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads until done(text so far) holds, the peer closes (eof set), or timeout_ms passes.
inline std::string read_until(int s, int timeout_ms, const std::function<bool(const std::string&)>& done,
                              bool* eof = nullptr) {
  std::string out;
  const auto t0 = Clock::now();
  if (eof) *eof = false;
  while (!done(out)) {
    int left = timeout_ms - ms_since(t0);
    if (left <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, size_t(n));
  }
  return out;
}

// Reads until the peer closes (or resets, or timeout_ms passes).
inline std::string read_all(int s, int timeout_ms, bool* eof = nullptr) {
  return read_until(s, timeout_ms, [](const std::string&) { return false; }, eof);
}

// Reads until text holds count line ends.
inline std::string read_lines(int s, size_t count, int timeout_ms, bool* eof = nullptr) {
  return read_until(
      s, timeout_ms,
      [count](const std::string& t) {
        size_t n = 0;
        for (char c : t) n += c == '\n';
        return n >= count;
      },
      eof);
}

// Polls cond every 10 ms for at most ms.
inline bool wait_for(const std::function<bool()>& cond, int ms) {
  const auto t0 = Clock::now();
  while (ms_since(t0) < ms) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace quilo::test
