// Monotonic time, local wall-clock time and sleeping.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace quilo {

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds times a million plus nanoseconds divided by 1000; for example, 2 s and 500000 ns give
  // 2000500 µs.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_ms() { return monotonic_us() / 1000u; }

LocalTime local_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm t{};
  localtime_r(&secs, &t);
  // tm counts years from 1900 and months from 0, hence the offsets. Milliseconds come from the
  // realtime nanoseconds.
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min,         t.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec req{ms / 1000, (ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) < 0 && errno == EINTR) req = rem;
}

}  // namespace quilo
