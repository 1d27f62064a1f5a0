// The SYSLOG file: every accepted message appended as one line.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace quilo {

class SyslogFile {
 public:
  SyslogFile() = default;
  ~SyslogFile() { close(); }
  SyslogFile(const SyslogFile&) = delete;
  SyslogFile& operator=(const SyslogFile&) = delete;

  bool is_open() const { return fd_.valid(); }
  // Appends; write errors are ignored (the message is lost, the service goes on).
  void append(const std::string& line);
  void close();

 private:
  friend bool syslog_open_file(SyslogFile& file, const std::string& path);
  UniqueFd fd_;
};

// Closes the file when open; with an empty path stops there. Otherwise opens (creating it
// when missing) for appending; a failure is logged and leaves the file closed.
bool syslog_open_file(SyslogFile& file, const std::string& path);

}  // namespace quilo
