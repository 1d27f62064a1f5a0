/*
 * Tests SendWindow, the sending side of a transfer. send_phase drains what the window wants sent;
 * the test then answers with on_ack or on_timeout and asks end_test whether the transfer goes on,
 * succeeded or failed. The constructor takes the total number of blocks, the window size and two
 * flags; with the last flag true, nothing is sent until ACK 0 arrives. tftp_wait_seconds and
 * stall_wait_seconds compute the waits between retransmissions.
 */
#include <gtest/gtest.h>

#include "tftp/send_window.h"

namespace quilo::tftp {
namespace {

// Sends whatever the window asks for; returns the block counters sent.
std::vector<uint32_t> send_phase(SendWindow& w) {
  // block_sent moves next() on, and must_send turns false once the window is spent, so the loop
  // ends.
  std::vector<uint32_t> sent;
  while (w.must_send()) {
    sent.push_back(w.next());
    w.block_sent();
  }
  return sent;
}

using V = std::vector<uint32_t>;

TEST(TimeoutSchedule, Table) {
  struct Case { int t, c, s; };
  // In these rows the wait rises with the number of time-outs already seen and never exceeds the
  // configured time-out.
  for (Case c : std::vector<Case>{{3, 0, 1}, {3, 1, 2}, {3, 2, 3}, {3, 7, 3}, {1, 0, 1}, {1, 1, 1},
                                  {10, 0, 3}, {10, 1, 5}, {10, 2, 10}, {255, 0, 64}}) {
    SCOPED_TRACE(testing::Message() << c.t << "/" << c.c);
    EXPECT_EQ(tftp_wait_seconds(c.t, c.c), c.s);
  }
}

TEST(SendWindow, LockStepFileOfTwoFullBlocksEndsWithEmptyThird) {
  // Three blocks, as block_count(1024, 512) gives, the third being empty.
  SendWindow w(3, 1, false, false);  // 1024 bytes at blksize 512
  for (uint32_t b = 1; b <= 3; ++b) {
    EXPECT_EQ(send_phase(w), V{b});
    // end_test keeps going while the last sent block is still unacknowledged.
    EXPECT_EQ(w.end_test(6, false, "f", nullptr), EngineEnd::kContinue);  // not acked yet
    w.on_ack(static_cast<uint16_t>(b), nullptr);
  }
  EXPECT_EQ(w.end_test(6, false, "f", nullptr), EngineEnd::kSuccess);
  // base() is one past the highest acknowledged block, so base() - 1 is the number of blocks sent.
  EXPECT_EQ(w.base() - 1, 3u);  // the summary's block count
}

TEST(SendWindow, OackIsAcknowledgedWithZero) {
  SendWindow w(5, 4, true, true);
  // With the last flag true, nothing goes out until ACK 0 arrives.
  EXPECT_EQ(send_phase(w), V{});
  w.on_ack(0, nullptr);
  EXPECT_EQ(send_phase(w), (V{1, 2, 3, 4}));
  w.on_ack(4, nullptr);
  EXPECT_EQ(send_phase(w), (V{5}));
  w.on_ack(5, nullptr);
  EXPECT_EQ(w.end_test(6, false, "f", nullptr), EngineEnd::kSuccess);
}

TEST(SendWindow, PartialWindowAckResendsFromTheNextBlock) {
  SendWindow w(20, 4, true, true);
  w.on_ack(0, nullptr);
  EXPECT_EQ(send_phase(w), (V{1, 2, 3, 4}));
  LogList log;
  // ACK 2 of a window 1..4 counts one recovery, logs it, and starts the next window at block 3.
  w.on_ack(2, &log);
  EXPECT_EQ(w.recoveries(), 1u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "TFTP Err: Partial window ACK at block 16#2\t#2");
  EXPECT_EQ(send_phase(w), (V{3, 4, 5, 6}));
}

TEST(SendWindow, RollOverWithPartialAckAndTimeouts) {
  // 40 MB at blksize 512: 81921 blocks; the wire number wraps from 65535 to 0.
  SendWindow w(81921, 4, true, true);
  w.on_ack(0, nullptr);
  uint32_t acked = 0;
  // Full windows of four are acknowledged until block 65532 = 4 × 16383.
  while (acked < 65532) {
    V sent = send_phase(w);
    acked = sent.back();
    w.on_ack(static_cast<uint16_t>(acked), nullptr);
  }
  EXPECT_EQ(send_phase(w), (V{65533, 65534, 65535, 65536}));
  // Wire 65535 still maps to counter 65535, which leaves 65536 (wire 0) as the next block.
  w.on_ack(65535, nullptr);  // partial: block 65536 (wire 0) is next
  EXPECT_EQ(send_phase(w), (V{65536, 65537, 65538, 65539}));
  // Wire 0 here means counter 65536, not 0, so the window moves on to 65537.
  w.on_ack(0, nullptr);      // partial on wire 0
  EXPECT_EQ(send_phase(w), (V{65537, 65538, 65539, 65540}));
  // A time-out resends the whole window from base().
  w.on_timeout(nullptr);     // whole window again
  EXPECT_EQ(send_phase(w), (V{65537, 65538, 65539, 65540}));
  w.on_ack(4, nullptr);
  EXPECT_EQ(w.base(), 65541u);
  // Runs until every block is acknowledged and nothing is left to send.
  while (w.must_send() || w.base() <= 81921) {
    V sent = send_phase(w);
    w.on_ack(static_cast<uint16_t>(sent.back()), nullptr);
  }
  EXPECT_EQ(w.end_test(6, false, "f", nullptr), EngineEnd::kSuccess);
  EXPECT_EQ(w.recoveries(), 3u);  // two partial ACKs and one time-out
}

TEST(SendWindow, LockStepTimeoutAfterRollOverResendsTheRightBlock) {
  // After 65535 acknowledged blocks, counter 65536 travels as wire 0 and a time-out resends that
  // same block.
  SendWindow w(70000, 1, false, false);
  for (uint32_t b = 1; b <= 65535; ++b) {
    send_phase(w);
    w.on_ack(static_cast<uint16_t>(b), nullptr);
  }
  EXPECT_EQ(send_phase(w), V{65536});
  w.on_timeout(nullptr);
  EXPECT_EQ(send_phase(w), V{65536});
  w.on_ack(0, nullptr);
  EXPECT_EQ(send_phase(w), V{65537});
}

TEST(SendWindow, DuplicateAckNeverResends) {
  // Lock-step and windowed: an ACK seen before moves nothing.
  SendWindow lock(10, 1, false, false);
  send_phase(lock);
  lock.on_ack(1, nullptr);
  EXPECT_EQ(send_phase(lock), V{2});
  lock.on_ack(1, nullptr);
  // The repeated ACK 1 moves nothing, so block 2 is not sent twice.
  EXPECT_EQ(send_phase(lock), V{});
  lock.on_ack(2, nullptr);
  EXPECT_EQ(send_phase(lock), V{3});

  SendWindow win(10, 4, true, true);
  win.on_ack(0, nullptr);
  send_phase(win);
  win.on_ack(4, nullptr);
  EXPECT_EQ(send_phase(win), (V{5, 6, 7, 8}));
  win.on_ack(4, nullptr);  // the previous window's ACK, repeated
  EXPECT_EQ(send_phase(win), V{});
  win.on_ack(8, nullptr);
  EXPECT_EQ(send_phase(win), (V{9, 10}));
  // With 10 blocks the last window holds only 9 and 10.
  win.on_ack(8, nullptr);  // repeated before a short last window: still nothing
  EXPECT_EQ(send_phase(win), V{});
  EXPECT_EQ(win.recoveries(), 0u);
}

TEST(SendWindow, SilentClientScheduleAndAbort) {
  // Default timeout 3 s and six retransmissions: block 1 at 0, 1, 3, 6, 9, 12 s; abort at 15 s.
  SendWindow w(10, 1, false, false);
  int t = 0;
  V sent_at;
  LogList log;
  for (;;) {
    if (!send_phase(w).empty()) sent_at.push_back(static_cast<uint32_t>(t));
    t += tftp_wait_seconds(3, w.timeouts());
    w.on_timeout(&log);
    EngineEnd e = w.end_test(6, false, "f", &log);
    if (e != EngineEnd::kContinue) {
      EXPECT_EQ(e, EngineEnd::kFailTimeout);
      break;
    }
  }
  EXPECT_EQ(sent_at, (V{0, 1, 3, 6, 9, 12}));
  EXPECT_EQ(t, 15);
  EXPECT_EQ(log.front().text, "TFTP Err: timeout waiting for ack blk 16#1 \t#1");
  EXPECT_EQ(log.back().text, "TFTP Err: TIMEOUT & abort waiting for Ack block #1 ");
}

TEST(SendWindow, ClientSilentAfterOackIsFreed) {
  SendWindow w(10, 1, false, true);
  int waits = 0;
  // With nothing ever sent while ACK 0 is awaited, six time-outs end the transfer.
  while (w.end_test(6, false, "f", nullptr) == EngineEnd::kContinue && waits < 100) {
    send_phase(w);
    w.on_timeout(nullptr);
    ++waits;
  }
  EXPECT_EQ(waits, 6);
}

TEST(SendWindow, IgnoreLastPacketAck) {
  // With the ignore flag true, the transfer succeeds once the last block is sent, without its ACK;
  // with it false, it keeps waiting.
  SendWindow w(2, 1, false, false);
  send_phase(w);
  w.on_ack(1, nullptr);
  send_phase(w);
  EXPECT_EQ(w.end_test(6, true, "f", nullptr), EngineEnd::kSuccess);
  SendWindow strict(2, 1, false, false);
  send_phase(strict);
  strict.on_ack(1, nullptr);
  send_phase(strict);
  EXPECT_EQ(strict.end_test(6, false, "f", nullptr), EngineEnd::kContinue);
}

TEST(SendWindow, EndlessPartialAcksEndWithMaxRetries) {
  SendWindow w(1000, 8, true, true);
  w.on_ack(0, nullptr);
  LogList log;
  EngineEnd e = EngineEnd::kContinue;
  int rounds = 0;
  while (e == EngineEnd::kContinue && rounds < 100) {
    V sent = send_phase(w);
    // Acknowledging only the first block of each window never completes one; after 13 windows
    // end_test gives kFailMaxRetries.
    w.on_ack(static_cast<uint16_t>(sent.front()), &log);  // always only the first block
    e = w.end_test(6, false, "big.iso", &log);
    ++rounds;
  }
  EXPECT_EQ(e, EngineEnd::kFailMaxRetries);
  EXPECT_EQ(rounds, 13);  // each window counts its send and its partial ACK
  EXPECT_NE(log.back().text.find("TFTP Err: MAX RETRIES while waiting for Ack block 16"), std::string::npos);
}

TEST(SendWindow, AcksOfBlocksNeverSentCountLikeTimeouts) {
  struct Case {
    const char* what;
    uint32_t window;
    bool window_option;
  } cases[] = {{"lock-step", 1, false}, {"window of 4", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendWindow w(1000, c.window, c.window_option, false);
    send_phase(w);
    EngineEnd e = EngineEnd::kContinue;
    int answers = 0;
    while (e == EngineEnd::kContinue && answers < 100) {
      // An ACK for a block beyond those sent counts like a time-out, so six of them give
      // kFailTimeout.
      w.on_ack(0x1234, nullptr);  // never sent: the window holds blocks up to 4 at most
      send_phase(w);
      e = w.end_test(6, false, "f", nullptr);
      ++answers;
    }
    EXPECT_EQ(e, EngineEnd::kFailTimeout);
    EXPECT_EQ(answers, 6);
  }
  // A late ACK of a block sent before a time-out's step back is not such a one.
  SendWindow w(1000, 4, true, false);
  send_phase(w);
  w.on_timeout(nullptr);
  // Block 4 was sent before the time-out, so its late ACK adds no time-out.
  w.on_ack(4, nullptr);
  EXPECT_EQ(w.timeouts(), 1);
}

TEST(SendWindow, StallDeadlineCutsTheClientsTimeout) {
  struct Case {
    const char* what;
    int scheduled;
    uint64_t since_progress_ms;
    int wait;
  } cases[] = {
      {"short time-out untouched", 3, 10'000, 3},
      {"timeout=255 cut to what is left", 255, 0, 120},
      {"cut later in the stall", 128, 64'000, 56},
      {"part of a second left is a whole one", 255, 119'500, 1},
      {"deadline passed", 255, 120'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Times are in milliseconds; progress is placed at 1000000 and now at that plus the case's
    // offset.
    EXPECT_EQ(stall_wait_seconds(c.scheduled, 1'000'000, 1'000'000 + c.since_progress_ms), c.wait);
  }
}

TEST(SendWindow, OutOfOrderAckInLockStep) {
  SendWindow w(10, 1, false, false);
  send_phase(w);
  LogList log;
  // ACK 5 arrives while only block 1 has been sent; the log names it against the last acknowledged
  // block, 0.
  w.on_ack(5, &log);
  EXPECT_EQ(log.back().text, "TFTP Err: Ack of block 16#5 out of sequence (last ackd block 16#0 !)");
  w.on_ack(1, nullptr);  // ignored while the flag is set
  EXPECT_EQ(send_phase(w), V{});
  w.on_timeout(nullptr);
  EXPECT_EQ(send_phase(w), V{2});  // block 1 was acknowledged in order meanwhile
  w.on_ack(2, nullptr);
  EXPECT_EQ(send_phase(w), V{3});
}

}  // namespace
}  // namespace quilo::tftp
