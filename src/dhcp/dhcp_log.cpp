#include "dhcp/dhcp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace quilo::dhcp {
namespace {
std::atomic<DhcpLogSink> g_sink{nullptr};
}

void set_dhcp_log_sink(DhcpLogSink sink) { g_sink.store(sink); }

void dhcp_log(int level, const char* fmt, ...) {
  DhcpLogSink sink = g_sink.load();
  if (!sink) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  sink(level, buf);
}

}  // namespace quilo::dhcp
