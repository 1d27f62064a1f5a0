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

  // Microseconds before the deadline at which sleeping stops and spinning starts.
  static constexpr uint64_t kSpinNs = 12'000;

 private:
  uint32_t gap_us_;
  uint64_t mark_ns_ = 0;
};

}  // namespace quilo::tftp
