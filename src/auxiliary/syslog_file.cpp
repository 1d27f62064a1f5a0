/*
 * Holds the SYSLOG output file as an owned descriptor. syslog_open_file replaces whatever was
 * open, and append writes each line to the end of the file. Because opening closes first, a reopen
 * with a new path never keeps the old descriptor.
 */
#include "auxiliary/syslog_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log_channel.h"

namespace quilo {

void SyslogFile::append(const std::string& line) {
  if (!fd_) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    // The loop continues after partial writes and retries an interrupted one; any other failure,
    // or a zero-byte write, drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void SyslogFile::close() { fd_.reset(); }

bool syslog_open_file(SyslogFile& file, const std::string& path) {
  file.close();
  if (path.empty()) return false;
  // O_APPEND puts each write at the end of the file; O_CLOEXEC keeps the descriptor out of
  // programs started with exec.
  file.fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file.fd_) {
    log_line(kLogFailure, "SYSLOG Err: Error opening/creating %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace quilo
