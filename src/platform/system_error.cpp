// Error texts from strerror_r, kept per thread.
#include "platform/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quilo {
namespace {

thread_local char t_error_text[512];

// strerror_r comes in two flavours; both end up as a pointer to the text.
[[maybe_unused]] const char* pick(int rc, const char* buf, int err) {
  if (rc == 0) return buf;
  std::snprintf(t_error_text, sizeof t_error_text, "Unknown error %d", err);
  return t_error_text;
}
[[maybe_unused]] const char* pick(const char* text, const char*, int) { return text; }

}  // namespace

const char* system_error_text(int err) {
  char scratch[512];
  scratch[0] = '\0';
  const char* text = pick(strerror_r(err, scratch, sizeof scratch), scratch, err);
  if (text != t_error_text) {
    size_t n = 0;
    while (n < sizeof t_error_text - 1 && text[n] != '\0') {
      t_error_text[n] = text[n];
      ++n;
    }
    t_error_text[n] = '\0';
  }
  t_error_text[std::strcspn(t_error_text, "\r\n")] = '\0';
  return t_error_text;
}

const char* system_error_text() { return system_error_text(errno); }

}  // namespace quilo
