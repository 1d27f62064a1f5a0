// Log levels by name and the one interface through which code below the service core writes
// log lines. The program installs the log channel (core/log_channel) as the process's sink;
// tests install a LogCollector and read what would have been logged. Code that decides without
// side effects may also hand back a LogList that its caller writes.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

// The numbers are part of the settings (QUILO_LOG, the log level field): keep them.
enum LogLevel : int {
  kLogFailure = 0,   // something failed
  kLogNotable = 1,   // warnings and notable events
  kLogSummary = 2,   // end-of-transfer summaries and similar
  kLogMinor = 5,     // minor events shown at the default level
  kLogDetail = 9,    // detail, above the default level 8
  kLogDetail10 = 10,
  kLogDetail12 = 12,
  kLogDetail15 = 15,
  kLogTrace = -1,    // a developer trace (debug output), not a log line
};

// The default of the log level setting.
inline constexpr int kDefaultLogLevel = 8;

struct LogEntry {
  int level;
  std::string text;
};
using LogList = std::vector<LogEntry>;

inline void add_log(LogList* log, int level, std::string text) {
  if (log) log->push_back({level, std::move(text)});
}

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether a line of this level would be written (so a caller can skip formatting it).
  virtual bool wants(int level) const = 0;
  virtual void write(int level, std::string_view text) = 0;
  // Formats and writes when the level is wanted.
  void printf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

// Keeps every line (tests).
class LogCollector : public LogSink {
 public:
  bool wants(int) const override { return true; }
  void write(int level, std::string_view text) override { entries.push_back({level, std::string(text)}); }
  // True when some entry's text contains part.
  bool contains(std::string_view part) const;
  LogList entries;
};

// The process's sink; until one is installed, lines are dropped.
LogSink& process_log();
// Installs sink (nullptr: drop lines again); returns the previous one. The sink must outlive
// its use.
LogSink* set_process_log(LogSink* sink);

}  // namespace quilo
