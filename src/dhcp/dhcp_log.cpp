/*
 * Keeps one process-wide sink and optional level function in atomics; dhcp_log formats a line into
 * a 1024-byte buffer, cutting longer text short, and hands it to the sink only when the level
 * allows.
 */
#include "dhcp/dhcp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace quilo::dhcp {
namespace {
std::atomic<DhcpLogSink> g_sink{nullptr};
std::atomic<DhcpLogLevel> g_level{nullptr};
}

void set_dhcp_log_sink(DhcpLogSink sink, DhcpLogLevel level_fn) {
  g_level.store(level_fn);
  g_sink.store(sink);
}

bool dhcp_log_enabled(int level) {
  if (!g_sink.load()) return false;
  DhcpLogLevel f = g_level.load();
  return !f || level <= f();
}

void dhcp_log(int level, const char* fmt, ...) {
  DhcpLogSink sink = g_sink.load();
  if (!sink || !dhcp_log_enabled(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  sink(level, buf);
}

}  // namespace quilo::dhcp
