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
  if (now + spin_ns_ < deadline) {
    uint64_t wake = deadline - spin_ns_;
    timespec ts{static_cast<time_t>(wake / 1'000'000'000ull),
                static_cast<long>(wake % 1'000'000'000ull)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    now = now_ns();
    // Learn the wake-up lateness (mean and mean deviation, 1/8 steps) and spin for about
    // the mean plus two deviations, so that the gap ends on time without spinning it whole.
    int64_t late = static_cast<int64_t>(now - wake);
    late_avg_ns_ += (late - late_avg_ns_) / 8;
    int64_t dev = late > late_avg_ns_ ? late - late_avg_ns_ : late_avg_ns_ - late;
    late_dev_ns_ += (dev - late_dev_ns_) / 8;
    // Spinning never takes more than a quarter of the gap: on a host so loaded that sleeps
    // wake later than that, the gap runs a little long rather than burning the core.
    int64_t spin = late_avg_ns_ + 2 * late_dev_ns_ + 2'000;
    uint64_t cap = uint64_t{gap_us_} * 1000 / 4;
    if (cap < kMinSpinNs) cap = kMinSpinNs;
    spin_ns_ = spin < static_cast<int64_t>(kMinSpinNs) ? kMinSpinNs
               : static_cast<uint64_t>(spin) > cap ? cap
                                                   : static_cast<uint64_t>(spin);
  }
  while (now < deadline) now = now_ns();
  mark_ns_ = now;
}

}  // namespace quilo::tftp
