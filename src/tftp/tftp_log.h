// Log lines that pure decision functions hand back to their caller, which writes them with
// log_line. Keeping them as data lets tests read exactly what would be logged.
#pragma once

#include <string>
#include <vector>

namespace quilo::tftp {

// Entries of this level are developer traces (debug_trace), not log lines.
constexpr int kTraceLevel = -1;

struct LogEntry {
  int level;
  std::string text;
};
using LogList = std::vector<LogEntry>;

// printf into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline void add_log(LogList* log, int level, std::string text) {
  if (log) log->push_back({level, std::move(text)});
}

}  // namespace quilo::tftp
