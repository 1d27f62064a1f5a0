// Time helpers: monotonic clock and the local wall-clock time with milliseconds.
#pragma once

#include <cstdint>

namespace quilo {

uint64_t monotonic_ms();
uint64_t monotonic_us();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time_now();

// Sleeps for ms milliseconds.
void sleep_ms(int ms);

}  // namespace quilo
