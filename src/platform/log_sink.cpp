/*
 * Keeps the process-wide sink in an atomic pointer; process_log falls back to a sink that wants
 * nothing, so callers never get null. LogSink::printf checks wants before formatting into a
 * 1024-byte buffer.
 */
#include "platform/log_sink.h"

#include <cstdarg>
#include <cstdio>

namespace quilo {
namespace {

class DropSink : public LogSink {
 public:
  bool wants(int) const override { return false; }
  void write(int, std::string_view) override {}
};

DropSink g_drop;
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

void LogSink::printf(int level, const char* fmt, ...) {
  if (!wants(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length; a longer line is cut to the 1023 bytes actually
  // written.
  write(level, std::string_view(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1));
}

bool LogCollector::contains(std::string_view part) const {
  for (const auto& e : entries)
    if (e.text.find(part) != std::string::npos) return true;
  return false;
}

LogSink& process_log() {
  LogSink* s = g_sink.load(std::memory_order_acquire);
  return s ? *s : g_drop;
}

LogSink* set_process_log(LogSink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

}  // namespace quilo
