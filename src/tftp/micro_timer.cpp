#include "tftp/micro_timer.h"

#include <sys/prctl.h>
#include <time.h>

namespace quilo::tftp {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

MicroTimer::MicroTimer(uint32_t gap_us) : gap_us_(gap_us) {
  if (gap_us_) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  mark_ns_ = now_ns();
}

void MicroTimer::mark() { mark_ns_ = now_ns(); }

void MicroTimer::keep_gap() {
  if (!gap_us_) return;
  uint64_t deadline = mark_ns_ + uint64_t{gap_us_} * 1000;
  uint64_t now = now_ns();
  if (now + kSpinNs < deadline) {
    uint64_t wake = deadline - kSpinNs;
    timespec ts{static_cast<time_t>(wake / 1'000'000'000ull),
                static_cast<long>(wake % 1'000'000'000ull)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    now = now_ns();
  }
  while (now < deadline) now = now_ns();
  mark_ns_ = now;
}

}  // namespace quilo::tftp
