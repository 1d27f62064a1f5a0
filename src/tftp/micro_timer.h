// The minimum gap between DATA packets, in microseconds. Sleeping alone overshoots by tens of
// microseconds and spinning alone holds a core for the whole gap, so the timer sleeps until
// shortly before the deadline and spins only the rest.
#pragma once

#include <cstdint>

namespace quilo::tftp {

uint64_t now_ns();

class MicroTimer {
 public:
  // gap_us 0 disables the gap. Lowers the calling thread's timer slack so that short sleeps
  // wake on time.
  explicit MicroTimer(uint32_t gap_us);
  // Waits until gap_us have passed since the last mark, then marks now.
  void keep_gap();
  void mark();
  uint32_t gap_us() const { return gap_us_; }

  // How long before the deadline sleeping stops and spinning starts. It follows how late
  // sleeps wake up on this host (a few microseconds on an idle machine), at most a quarter
  // of the gap.
  uint64_t spin_ns() const { return spin_ns_; }
  uint64_t mark_ns() const { return mark_ns_; }  // when the last gap ended
  static constexpr uint64_t kMinSpinNs = 5'000;

 private:
  uint32_t gap_us_;
  uint64_t mark_ns_ = 0;
  uint64_t spin_ns_ = 12'000;
  int64_t late_avg_ns_ = 5'000;
  int64_t late_dev_ns_ = 2'000;
};

}  // namespace quilo::tftp
