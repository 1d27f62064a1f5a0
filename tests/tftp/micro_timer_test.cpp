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
    uint64_t last = now_ns();
    for (int i = 0; i < 200; ++i) {
      t.keep_gap();
      uint64_t now = now_ns();
      // Measured from just after the previous return, a few hundred ns after its mark.
      ASSERT_GE(now - last + 2000, uint64_t{gap} * 1000) << i;
      last = now;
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
