// The SYSLOG named pipe: a FIFO "QuiloSyslog" in the temporary directory that another program
// creates and reads. The service only writes to it, and only while a reader has it open:
// it never creates it and never waits for a reader.
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace quilo {

constexpr char kSyslogPipeName[] = "QuiloSyslog";

class SyslogPipe {
 public:
  SyslogPipe() = default;
  ~SyslogPipe() { close(); }
  SyslogPipe(const SyslogPipe&) = delete;
  SyslogPipe& operator=(const SyslogPipe&) = delete;

  // Opens <directory>/QuiloSyslog for writing without blocking. Fails when it is missing, is
  // not a FIFO (a file or link planted in a shared directory is never written), or has no
  // reader.
  bool open(const std::string& directory);
  bool is_open() const { return fd_.valid(); }
  // Writes without blocking; a full pipe or a departed reader loses the message quietly.
  void write(const void* bytes, size_t length);
  void close();

 private:
  UniqueFd fd_;
};

}  // namespace quilo
