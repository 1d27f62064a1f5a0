// The log channel: levelled, time-stamped log lines to the console and the log file, error and
// notice boxes, developer traces.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/log_sink.h"
#include "platform/system_error.h"

namespace quilo {

constexpr int kLogLineMax = 511;

// Writes a log line when level <= current log level: time stamp + message, to the console
// (message 1) and appended to QUILO_LogFile (with CRLF). Dropped after the log was stopped or
// when the Console thread has ended.
// How a log line reaches a logged-in console: the Console thread hands this over when it starts
// (core/to_console), so that the log channel needs nothing above it. Until then, and with no
// console logged in, lines go only to the log file, the system log and standard error.
struct LogConsole {
  int (*send)(uint32_t code, const void* bytes, size_t length, bool wait) = nullptr;
  bool (*ended)() = nullptr;  // true once the Console thread has ended: lines are dropped then
};
void set_log_console(const LogConsole& console);
// A message without payload to a logged-in console (the end of a start, message 110).
void send_to_console(uint32_t code);

void log_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Error box on the console (message 3); also the event log when QUILO_UseEventLog is 1.
void log_error_box(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Notice box on the console (message 2); never the event log.
void log_notice_box(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The time stamp "[MM/DD hh:mm:ss.mmm] ".
std::string format_log_stamp(const LocalTime& t);
// Decides whether a line of this level is written at the given log level.
inline bool log_level_passes(int level, int current) { return level <= current; }

// Set once when the console starts to close: from then on log lines are dropped.
void set_log_stopped();
bool log_stopped();

// Makes the log channel the process's log sink (platform/log_sink.h), so that code below the
// core writes its lines here. Called once at start-up.
void install_log_channel_sink();

// Also copy log lines to standard error (headless mode).
void set_log_to_stderr(bool on);

// Appends one line + CRLF to a log file: opened per line, three attempts 50 ms apart.
// Returns false when the line was lost.
bool append_log_file(const char* path, const char* line);

// Source name of event log records and the title of boxes.
extern const char kProductTitle[];  // "Quilo v3.2.0"

}  // namespace quilo
