#include <gtest/gtest.h>

#include <algorithm>

#include "tftp/micro_timer.h"

namespace quilo::tftp {
namespace {

TEST(MicroTimer, GapsAreNeverShortAndSpinStaysWithinTheGap) {
  for (uint32_t gap : {80u, 500u}) {
    SCOPED_TRACE(gap);
    MicroTimer t(gap);
    t.mark();
    uint64_t last = t.mark_ns();
    for (int i = 0; i < 200; ++i) {
      t.keep_gap();
      // Between the timer's own marks: a reading taken outside keep_gap could be preempted
      // after the mark and make the next gap look short.
      ASSERT_GE(t.mark_ns() - last, uint64_t{gap} * 1000) << i;
      last = t.mark_ns();
      EXPECT_GE(t.spin_ns(), MicroTimer::kMinSpinNs);
      EXPECT_LE(t.spin_ns(), std::max<uint64_t>(MicroTimer::kMinSpinNs, uint64_t{gap} * 250));
    }
  }
  MicroTimer off(0);
  uint64_t a = now_ns();
  for (int i = 0; i < 1000; ++i) off.keep_gap();
  EXPECT_LT(now_ns() - a, 50'000'000u);
}

}  // namespace
}  // namespace quilo::tftp
