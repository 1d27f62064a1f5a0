/*
 * Keeps a fixed table of mutex-guarded FIFO queues chosen by index, where each posted message is
 * copied into an entry that gets a per-queue sequence number. A queue starts closed, so posts fail
 * until queue_create has run on it. queue_close empties and closes it, but take and size keep
 * working. Every call first checks the index and returns false, 0 or nothing when it is out of
 * range.
 */
#include "core/thread_queue.h"

#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace quilo {

namespace {

struct Queue {
  std::mutex lock;
  bool open = false;
  int capacity = 0;
  // Reset by queue_create and advanced only for accepted posts, so a dropped post leaves no gap in
  // the numbers.
  uint32_t next_sequence = 0;
  std::deque<QueueEntry> entries;
};

Queue g_queues[kQueueCount];

bool valid(int index) { return index >= 0 && index < kQueueCount; }

}  // namespace

bool queue_create(int index, int capacity) {
  if (!valid(index)) return false;
  Queue& q = g_queues[index];
  std::lock_guard guard(q.lock);
  q.entries.clear();
  q.capacity = capacity;
  q.next_sequence = 0;
  q.open = true;
  return true;
}

int queue_post(int index, const void* bytes, size_t length, uint32_t tag) {
  if (!valid(index)) return 0;
  QueueEntry e;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The copy is made before the lock is taken; a zero length leaves the vector empty and never
  // reads bytes.
  if (length) e.bytes.assign(p, p + length);
  e.tag = tag;
  Queue& q = g_queues[index];
  std::lock_guard guard(q.lock);
  // A queue of capacity N holds at most N - 1 entries.
  if (!q.open || static_cast<int>(q.entries.size()) + 1 >= q.capacity) return 0;
  e.sequence = q.next_sequence++;
  q.entries.push_back(std::move(e));
  return 1;
}

std::optional<QueueEntry> queue_take(int index) {
  if (!valid(index)) return std::nullopt;
  Queue& q = g_queues[index];
  std::lock_guard guard(q.lock);
  if (q.entries.empty()) return std::nullopt;
  QueueEntry e = std::move(q.entries.front());
  q.entries.pop_front();
  return e;
}

size_t queue_size(int index) {
  if (!valid(index)) return 0;
  Queue& q = g_queues[index];
  std::lock_guard guard(q.lock);
  return q.entries.size();
}

bool queue_wait_empty(int index, int timeout_ms) {
  uint64_t deadline = monotonic_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // An out-of-range index reads as size 0, so the wait returns true at once.
    if (queue_size(index) == 0) return true;
    if (timeout_ms >= 0 && monotonic_ms() >= deadline) return false;
    sleep_ms(50);
  }
}

void queue_close(int index) {
  if (!valid(index)) return;
  Queue& q = g_queues[index];
  std::lock_guard guard(q.lock);
  q.entries.clear();
  q.open = false;
}

}  // namespace quilo
