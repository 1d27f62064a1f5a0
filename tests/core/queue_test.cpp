/*
 * Tests the indexed thread queues: a queue is created at an index with a capacity, each post
 * carries bytes and a tag and is given a sequence number, and entries are taken in order. Closing
 * a queue makes posts return 0 and takes return nothing, and an index above 8 is refused by create
 * and post alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/thread_queue.h"

namespace quilo {
namespace {

TEST(ThreadQueue, CapacityNHoldsNMinusOne) {
  ASSERT_TRUE(queue_create(5, 500));
  int accepted = 0;
  // A capacity of 500 keeps one place free, so 499 posts return 1 and the 500th returns 0; taking
  // one entry makes room for one more post.
  for (int i = 0; i < 500; ++i) accepted += queue_post(5, &i, sizeof i, 0);
  EXPECT_EQ(accepted, 499);
  EXPECT_EQ(queue_size(5), 499u);
  auto first = queue_take(5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);
  int v;
  std::memcpy(&v, first->bytes.data(), 4);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(queue_post(5, "x", 1, 7), 1);  // room again
  queue_close(5);
  EXPECT_EQ(queue_post(5, "x", 1, 7), 0);  // closed
  EXPECT_FALSE(queue_take(5));
}

TEST(ThreadQueue, IndexAboveEightIsRefused) {
  EXPECT_FALSE(queue_create(9, 10));
  EXPECT_EQ(queue_post(9, "x", 1, 0), 0);
}

TEST(ThreadQueue, OrderAndTagsSurviveConcurrentPosters) {
  ASSERT_TRUE(queue_create(6, 10000));
  auto poster = [](uint32_t tag) {
    for (uint32_t i = 0; i < 1000; ++i) queue_post(6, &i, sizeof i, tag);
  };
  std::thread a(poster, 1), b(poster, 2);
  a.join();
  b.join();
  uint32_t next[3] = {0, 0, 0};
  uint32_t last_sequence = 0;
  bool first = true;
  while (auto e = queue_take(6)) {
    uint32_t v;
    std::memcpy(&v, e->bytes.data(), 4);
    EXPECT_EQ(v, next[e->tag]++);  // each poster's entries stay in order
    // Sequence numbers are given across both posters, so they rise by one whatever thread posted;
    // the tags 1 and 2 index next[] to check each poster's own order.
    if (!first) { EXPECT_EQ(e->sequence, last_sequence + 1); }
    last_sequence = e->sequence;
    first = false;
  }
  EXPECT_EQ(next[1], 1000u);
  EXPECT_EQ(next[2], 1000u);
  EXPECT_TRUE(queue_wait_empty(6, 100));
  queue_close(6);
}

}  // namespace
}  // namespace quilo
