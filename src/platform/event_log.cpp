// Error records to syslog(3).
#include "platform/event_log.h"

#include <syslog.h>

#include <cerrno>
#include <mutex>

namespace quilo {

void event_log_error(const char* source, int event_id, const char* message) {
  static std::mutex lock;
  int saved = errno;
  {
    // openlog keeps the ident pointer, so the whole open/log/close runs under the lock.
    std::lock_guard<std::mutex> guard(lock);
    openlog(source && *source ? source : "Quilo", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "[event %d] %s", event_id, message ? message : "");
    closelog();
  }
  errno = saved;
}

}  // namespace quilo
