#include "auxiliary/syslog_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log_channel.h"

namespace quilo {

void SyslogFile::append(const std::string& line) {
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void SyslogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool syslog_open_file(SyslogFile& file, const std::string& path) {
  file.close();
  if (path.empty()) return false;
  file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file.fd_ < 0) {
    log_line(kLogFailure, "SYSLOG Err: Error opening/creating %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace quilo
