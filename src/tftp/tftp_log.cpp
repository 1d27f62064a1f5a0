/*
 * Formats printf-style text into a std::string through a 1024-byte stack buffer, so longer results
 * are cut to 1023 characters.
 */
#include "tftp/tftp_log.h"

#include <cstdarg>
#include <cstdio>

namespace quilo::tftp {

std::string strprintf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

}  // namespace quilo::tftp
