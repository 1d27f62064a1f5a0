// Trace output to standard error, switched by QUILO_TRACE or --trace.
#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quilo {
namespace {

bool enabled_by_environment() {
  const char* v = std::getenv("QUILO_TRACE");
  // Any non-empty value other than "0" turns tracing on, for example QUILO_TRACE=1 or
  // QUILO_TRACE=yes.
  return v && *v && std::strcmp(v, "0") != 0;
}

std::atomic<bool>& enabled_flag() {
  // As a function-local static, the environment is read only once, at the first call, with
  // thread-safe initialisation.
  static std::atomic<bool> flag{enabled_by_environment()};
  return flag;
}

}  // namespace

void debug_output(const char* text) {
  if (!text || !enabled_flag().load(std::memory_order_relaxed)) return;
  std::string line(text);
  // Every trace ends with exactly one newline.
  if (line.empty() || line.back() != '\n') line += '\n';
  // errno is saved and restored, so a trace placed between a failing call and its errno check does
  // not change what the caller sees.
  int saved = errno;
  // One write per trace, so lines of different threads do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    // After an interruption or a partial write, writing continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved;
}

void set_debug_output_enabled(bool on) { enabled_flag().store(on, std::memory_order_relaxed); }

bool debug_output_enabled() { return enabled_flag().load(std::memory_order_relaxed); }

}  // namespace quilo

#include <sys/syscall.h>

#include <cstdarg>
#include <cstdio>

namespace quilo {

void debug_trace(const char* fmt, ...) {
  if (!debug_output_enabled()) return;
  char text[512];
  // The prefix holds the kernel thread id from gettid, padded to five places.
  int n = std::snprintf(text, sizeof text, "Th%5d :", static_cast<int>(::syscall(SYS_gettid)));
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts a longer message to the room left after the prefix, so the whole line fits in
  // 511 characters.
  std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  debug_output(text);
}

}  // namespace quilo
