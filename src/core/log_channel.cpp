#include "core/log_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/console_messages.h"
#include "records/global_settings.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/unique_fd.h"

namespace quilo {

const char kProductTitle[] = "Quilo v3.2.0";

namespace {

std::atomic<bool> g_log_stopped{false};
std::atomic<bool> g_log_to_stderr{false};
std::atomic<int (*)(uint32_t, const void*, size_t, bool)> g_console_send{nullptr};
std::atomic<bool (*)()> g_console_ended{nullptr};

bool console_thread_ended() {
  auto ended = g_console_ended.load();
  return ended && ended();
}

void console_send(uint32_t code, const void* bytes, size_t length, bool wait) {
  if (auto send = g_console_send.load()) send(code, bytes, length, wait);
}

// Under systemd standard error is a journal stream (JOURNAL_STREAM names its device and inode):
// a "<N>" prefix tells the journal each line's syslog priority.
bool stderr_is_journal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (!stream || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || ::fstat(2, &st) != 0)
      return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

// Syslog priority of a log level: failures are errors, level 1 warnings, level 2 notices, up
// to the default level information, above it debug detail.
const char* journal_prefix(int level) {
  if (!stderr_is_journal()) return "";
  if (level <= kLogFailure) return "<3>";
  if (level == kLogNotable) return "<4>";
  if (level == kLogSummary) return "<5>";
  if (level <= kDefaultLogLevel) return "<6>";
  return "<7>";
}

// Formats into buf (at most kLogLineMax characters).
void format_into(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = std::vsnprintf(buf, size, fmt, ap);
  if (n < 0) buf[0] = '\0';
}

}  // namespace

std::string format_log_stamp(const LocalTime& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%02d/%02d %02d:%02d:%02d.%03d] ", t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return stamp;
}

void set_log_stopped() { g_log_stopped.store(true); }
bool log_stopped() { return g_log_stopped.load(); }
void set_log_to_stderr(bool on) { g_log_to_stderr.store(on); }

bool append_log_file(const char* path, const char* line) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) {
      sleep_ms(50);
      continue;
    }
    std::string text(line);
    text += "\r\n";
    ssize_t done = 0;
    while (done < static_cast<ssize_t>(text.size())) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done == static_cast<ssize_t>(text.size());
  }
  return false;
}

namespace {

// Lines that code below the core writes through process_log() reach the log channel here.
class ChannelSink : public LogSink {
 public:
  bool wants(int level) const override {
    return !log_stopped() && log_level_passes(level, current_log_level()) && !console_thread_ended();
  }
  void write(int level, std::string_view text) override {
    if (level == kLogTrace) {
      debug_trace("%.*s", static_cast<int>(text.size()), text.data());
      return;
    }
    log_line(level, "%.*s", static_cast<int>(text.size()), text.data());
  }
};

}  // namespace

void set_log_console(const LogConsole& console) {
  g_console_send.store(console.send);
  g_console_ended.store(console.ended);
}

void send_to_console(uint32_t code) { console_send(code, nullptr, 0, false); }

void install_log_channel_sink() {
  static ChannelSink sink;
  set_process_log(&sink);
}

void log_line(int level, const char* fmt, ...) {
  if (log_stopped() || !log_level_passes(level, current_log_level()) || console_thread_ended())
    return;
  char line[kLogLineMax + 1];
  std::string stamp = format_log_stamp(local_time_now());
  size_t n = std::min(stamp.size(), sizeof line - 1);
  std::memcpy(line, stamp.data(), n);
  va_list ap;
  va_start(ap, fmt);
  format_into(line + n, sizeof line - n, fmt, ap);
  va_end(ap);
  size_t len = std::strlen(line);
  // Without a console session the console drops the line; the log file still receives it.
  console_send(kMsgLogLine, line, len + 1, false);
  char path[260];
  settings_read([&](const GlobalSettings& s) { copy_field(path, s.QUILO_LogFile); return 0; });
  if (path[0]) append_log_file(path, line);
  if (g_log_to_stderr.load(std::memory_order_relaxed)) {
    std::string out = journal_prefix(level);
    out.append(line, len);
    out += '\n';
    ssize_t ignored = ::write(2, out.data(), out.size());
    (void)ignored;
  }
}

static void box(uint32_t code, bool event_log, const char* fmt, va_list ap) {
  char text[kLogLineMax + 1];
  format_into(text, sizeof text, fmt, ap);
  console_send(code, text, std::strlen(text) + 1, false);
  // Headless, nobody may be there to see a box: it goes to the log file and standard error.
  if (g_log_to_stderr.load(std::memory_order_relaxed)) {
    std::string line = format_log_stamp(local_time_now()) + text;
    char path[260];
    settings_read([&](const GlobalSettings& s) { copy_field(path, s.QUILO_LogFile); return 0; });
    if (path[0]) append_log_file(path, line.c_str());
    // The journal reads a box of several lines as several entries: each keeps the priority.
    const std::string prefix = journal_prefix(code == kMsgErrorBox ? kLogFailure : kLogSummary);
    if (!prefix.empty())
      for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 1))
        line.insert(at + 1, prefix);
    line.insert(0, prefix);
    line += '\n';
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
  }
  if (event_log && settings_read([](const GlobalSettings& s) { return s.QUILO_UseEventLog; }) == 1)
    event_log_error(kProductTitle, 3, text);
}

void log_error_box(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  box(kMsgErrorBox, true, fmt, ap);
  va_end(ap);
}

void log_notice_box(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  box(kMsgNoticeBox, false, fmt, ap);
  va_end(ap);
}


}  // namespace quilo
