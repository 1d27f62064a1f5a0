/*
 * Exercises Event signalling and wait_any, which waits on a mix of events and readable
 * descriptors. An auto-reset event is consumed by the one wait that sees it, while a manual-reset
 * event stays set until reset() and wakes every waiter. wait_any returns the index of the lowest
 * ready source, kWaitTimeout or kWaitFailed, and consumes only the auto-reset event whose index it
 * returns. The threaded tests sleep briefly before set() so that the waiters are most likely
 * already blocked.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quilo {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given time, truncated by duration_cast, so the timing checks below
// leave a few milliseconds of slack.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Event, AutoResetWakesOnceAndResetsItself) {
  Event e;
  ASSERT_TRUE(e.valid());
  EXPECT_FALSE(e.manual_reset());
  // A new auto-reset event starts unsignalled, and wait(0) only polls.
  EXPECT_FALSE(e.wait(0));
  EXPECT_TRUE(e.set());
  EXPECT_TRUE(e.set());  // setting twice is still one signal
  // The first wait consumes the single signal, so the next poll finds nothing.
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));
  EXPECT_TRUE(e.set());
  // reset() clears a pending signal without any wait taking it.
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  Event e(true);
  ASSERT_TRUE(e.valid());
  EXPECT_TRUE(e.set());
  EXPECT_TRUE(e.wait(0));
  // Still set after the previous wait, so this returns at once rather than after 10 ms.
  EXPECT_TRUE(e.wait(10));
  std::array<WaitSource, 1> one{WaitSource::of(e)};
  EXPECT_EQ(wait_any(one, 0), 0);
  EXPECT_EQ(wait_any(one, 0), 0);  // wait_any does not reset it either
  e.reset();
  EXPECT_FALSE(e.wait(0));
  EXPECT_EQ(wait_any(one, 0), kWaitTimeout);
}

TEST(Event, WaitTimesOutAfterItsTime) {
  Event e;
  auto start = Clock::now();
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(elapsed_ms(start), 45);
}

TEST(WaitAny, ReturnsLowestReadyIndexAndConsumesOnlyThatEvent) {
  Event a, b, c;
  Event manual(true);
  std::array<WaitSource, 4> sources{WaitSource::of(a), WaitSource::of(b), WaitSource::of(c),
                                    WaitSource::of(manual)};
  c.set();
  b.set();
  // b (index 1) and c (index 2) are both set, so the lower index 1 wins and only b is consumed; c
  // is left for the next call.
  EXPECT_EQ(wait_any(sources, 0), 1);
  EXPECT_EQ(wait_any(sources, 0), 2);  // b was reset, c still set
  EXPECT_EQ(wait_any(sources, 0), kWaitTimeout);
  manual.set();
  a.set();
  // a at index 0 is returned and consumed first; manual at index 3 is then returned on every call
  // because nothing resets it.
  EXPECT_EQ(wait_any(sources, 0), 0);
  EXPECT_EQ(wait_any(sources, 0), 3);
  EXPECT_EQ(wait_any(sources, 0), 3);
}

TEST(WaitAny, TimesOutWhenNothingIsReady) {
  Event a;
  int sv[2];
  // A datagram pair on which nothing is ever written, so sv[0] never becomes readable.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  std::array<WaitSource, 2> sources{WaitSource::of(a), WaitSource::readable(sv[0])};
  auto start = Clock::now();
  EXPECT_EQ(wait_any(sources, 60), kWaitTimeout);
  EXPECT_GE(elapsed_ms(start), 55);
  // The upper bound fails a wait that ignores its timeout.
  EXPECT_LT(elapsed_ms(start), 5000);
  close(sv[0]);
  close(sv[1]);
}

TEST(WaitAny, SocketBecomesReadableOrHangsUp) {
  Event a;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::array<WaitSource, 2> sources{WaitSource::of(a), WaitSource::readable(sv[0])};
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // The one written byte makes sv[0] readable, so index 1 is returned even though the event is not
  // set.
  EXPECT_EQ(wait_any(sources, 1000), 1);
  EXPECT_EQ(wait_any(sources, 0), 1);  // data stays until read
  char ch;
  ASSERT_EQ(read(sv[0], &ch, 1), 1);
  EXPECT_EQ(wait_any(sources, 0), kWaitTimeout);
  close(sv[1]);  // peer gone: POLLHUP counts as ready
  EXPECT_EQ(wait_any(sources, 1000), 1);
  close(sv[0]);
}

TEST(WaitAny, ClosedDescriptorFails) {
  // dup then close yields a descriptor number that is no longer open, which wait_any must report
  // as a failure rather than as ready.
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  close(fd);
  std::array<WaitSource, 1> sources{WaitSource::readable(fd)};
  EXPECT_EQ(wait_any(sources, 1000), kWaitFailed);
}

TEST(Event, AnotherThreadWakesTheWaiter) {
  Event e;
  std::atomic<int> result{-3};
  std::thread waiter([&] {
    std::array<WaitSource, 1> s{WaitSource::of(e)};
    result = wait_any(s, 5000);
  });
  // If set() comes before the waiter blocks, the auto-reset signal is still pending, so the result
  // is 0 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.set();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The waiter's wait_any consumed the signal.
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, AutoResetWakesExactlyOneOfSeveralWaiters) {
  Event e;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] {
      bool got;
      if (i % 2) {
        got = e.wait(400);
      } else {
        std::array<WaitSource, 1> s{WaitSource::of(e)};
        got = wait_any(s, 400) == 0;
      }
      if (got) ++woken;
    });
  // Odd-numbered waiters use wait() and even-numbered ones wait_any, so one set() must wake
  // exactly one waiter across both paths; the other three time out after 400 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Event, ManualResetWakesAllWaiters) {
  Event e(true);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (e.wait(5000)) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A manual-reset signal is not consumed, so all three waiting threads return true.
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace quilo
