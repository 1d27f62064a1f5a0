/*
 * Tests ReceiveWindow, the receiving side of a transfer. Each case scripts DATA blocks and
 * time-outs through run, which checks for every step whether the block is written and which block
 * number, if any, is acknowledged, then asks end_test whether the transfer goes on. The third
 * constructor argument takes block_count of an announced size when the fourth is true, and 1
 * otherwise. Block numbers go in as 16-bit wire values, while next() keeps counting past 65535.
 */
#include <gtest/gtest.h>

#include "tftp/send_window.h"
#include "tftp/tftp_request.h"

namespace quilo::tftp {
namespace {

// One scripted event with the reaction the window must show to it.
struct Step {
  int block;       // -1: a time-out
  uint32_t length;
  bool write;
  int ack;         // -1: none
};

// Feeds the steps; checks what is written and acknowledged; returns the end.
EngineEnd run(ReceiveWindow& r, const std::vector<Step>& steps, int max_retransmit = 6) {
  EngineEnd e = EngineEnd::kContinue;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step& s = steps[i];
    int ack = -1;
    // After a time-out take_ack is read unconditionally, so a time-out step states the block the
    // window acknowledges again.
    if (s.block < 0) {
      r.on_timeout(nullptr);
      ack = r.take_ack();
      EXPECT_FALSE(s.write);
    } else {
      ReceiveWindow::Action a = r.on_data(static_cast<uint16_t>(s.block), s.length, nullptr);
      EXPECT_EQ(a.write, s.write);
      // take_ack is read only when the action asks for an ACK, so a data step without one expects
      // -1.
      if (a.ack) ack = r.take_ack();
    }
    EXPECT_EQ(ack, s.ack);
    e = r.end_test(max_retransmit, "up.bin", nullptr);
    // Every step but the last must leave the transfer running, so an early end fails at the step
    // where it happened.
    if (i + 1 < steps.size()) {
      EXPECT_EQ(e, EngineEnd::kContinue);
    }
  }
  return e;
}

TEST(ReceiveWindow, LockStepUntilShortBlock) {
  ReceiveWindow r(512, 1, 1, false);
  // 512 + 512 + 100 = 1124 bytes are written: the repeated block 1 is neither written nor
  // acknowledged, and the 100-byte block 3, shorter than 512, ends the transfer.
  EXPECT_EQ(run(r, {{1, 512, true, 1}, {1, 512, false, -1}, {2, 512, true, 2}, {3, 100, true, 3}}),
            EngineEnd::kSuccess);
  EXPECT_EQ(r.written(), 1124u);
}

TEST(ReceiveWindow, WindowAcksAtItsEndAndAtTheShortBlock) {
  ReceiveWindow r(512, 4, 1, false);
  // With a window of 4, only block 4 (the window's end) and block 6 (10 bytes, short) are
  // acknowledged.
  EXPECT_EQ(run(r, {{1, 512, true, -1}, {2, 512, true, -1}, {3, 512, true, -1}, {4, 512, true, 4},
                    {5, 512, true, -1}, {6, 10, true, 6}}),
            EngineEnd::kSuccess);
}

TEST(ReceiveWindow, TsizeEndsAtTheAnnouncedSize) {
  // 1024 bytes announced: two full blocks and the empty third.
  ReceiveWindow r(512, 8, block_count(1024, 512), true);
  // block_count(1024, 512) is 3, so the empty third block is the last one and is still written and
  // acknowledged.
  EXPECT_EQ(run(r, {{1, 512, true, -1}, {2, 512, true, -1}, {3, 0, true, 3}}), EngineEnd::kSuccess);
}

TEST(ReceiveWindow, FirstBlockZeroIsFixed) {
  ReceiveWindow r(512, 1, 1, false);
  // A stray block 0 is not written but is acknowledged with 0; block 1 of 20 bytes then ends the
  // transfer.
  EXPECT_EQ(run(r, {{0, 512, false, 0}, {1, 20, true, 1}}), EngineEnd::kSuccess);
}

TEST(ReceiveWindow, LostDataIsAskedAgainAfterTimeouts) {
  ReceiveWindow r(512, 4, 1, false);
  // Block 3 arrives while block 2 is missing and is dropped; the time-out acknowledges 1, the last
  // block in order, and so does the dropped block 4. Blocks 2 to 5 then form a new window
  // acknowledged at 5. The loss counts as one recovery.
  EXPECT_EQ(run(r, {{1, 512, true, -1}, {3, 512, false, -1}, {-1, 0, false, 1},
                    {4, 512, false, 1}, {2, 512, true, -1}, {3, 512, true, -1}, {4, 512, true, -1},
                    {5, 512, true, 5}, {6, 1, true, 6}}),
            EngineEnd::kSuccess);
  EXPECT_EQ(r.recoveries(), 1u);
}

TEST(ReceiveWindow, RetransmitFlagAcksTheNextDuplicate) {
  ReceiveWindow r(512, 1, 1, false);
  // After a time-out re-acknowledges 1, the next duplicate of block 1 is acknowledged once more,
  // but a further duplicate is not.
  EXPECT_EQ(run(r, {{1, 512, true, 1}, {-1, 0, false, 1}, {1, 512, false, 1}, {1, 512, false, -1},
                    {2, 3, true, 2}}),
            EngineEnd::kSuccess);
}

TEST(ReceiveWindow, RollOver) {
  ReceiveWindow r(512, 1, 1, false);
  // 65538 blocks make the wire number wrap from 65535 to 0; take_ack returns the wire value, while
  // next() reaches 65539.
  for (uint32_t b = 1; b <= 65536 + 2; ++b) {
    auto a = r.on_data(static_cast<uint16_t>(b), 512, nullptr);
    ASSERT_TRUE(a.write) << b;
    ASSERT_EQ(r.take_ack(), static_cast<uint16_t>(b));
  }
  EXPECT_EQ(r.next(), 65539u);
}

// With a retransmit limit of 6 and no data at all, the sixth time-out ends the transfer with
// kFailTimeout.
TEST(ReceiveWindow, SilentClientFails) {
  ReceiveWindow r(512, 1, 1, false);
  LogList log;
  EngineEnd e = EngineEnd::kContinue;
  int n = 0;
  while (e == EngineEnd::kContinue && n < 20) {
    r.on_timeout(&log);
    r.take_ack();
    e = r.end_test(6, "up.bin", &log);
    ++n;
  }
  EXPECT_EQ(e, EngineEnd::kFailTimeout);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(log.back().text, "TFTP Err: TIMEOUT while waiting for Data block 2, file <up.bin>");
}

}  // namespace
}  // namespace quilo::tftp
