/*
 * Wraps write and pread in retry loops so callers see whole transfers: EINTR restarts the call,
 * partial results advance the pointer, and only end of file or an error ends early.
 */
#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace quilo {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that moves nothing would loop forever, so it is reported as a full device.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t pread_full(int fd, uint8_t* p, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace quilo
