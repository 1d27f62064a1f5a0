#include "auxiliary/syslog_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace quilo {

bool SyslogPipe::open(const std::string& directory) {
  close();
  const std::string path = directory + "/" + kSyslogPipeName;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // Without a reader this fails at once with ENXIO instead of waiting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  fd_ = std::move(fd);
  return true;
}

void SyslogPipe::write(const void* bytes, size_t length) {
  if (!fd_ || length == 0) return;
  // A reader that has gone raises SIGPIPE on this thread; keep it from ending the process.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void SyslogPipe::close() { fd_.reset(); }

}  // namespace quilo
