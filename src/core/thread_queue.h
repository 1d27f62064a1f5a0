// Bounded thread message queues (0 to 8): how threads hand work to the Registry (queue 1) and
// Console (queue 2) threads. A queue of capacity N holds at most N - 1 entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quilo {

constexpr int kQueueCount = 9;
constexpr int kRegistryQueue = 1;
constexpr int kConsoleQueue = 2;
constexpr int kRegistryQueueCapacity = 500;
constexpr int kConsoleQueueCapacity = 200;

struct QueueEntry {
  std::vector<uint8_t> bytes;
  uint32_t sequence = 0;
  uint32_t tag = 0;
};

// Creates (or re-creates, emptied) queue index with the capacity. Returns false for index > 8.
bool queue_create(int index, int capacity);
// Copies bytes into a new entry. Returns 1 when queued, 0 when dropped (full or no queue).
int queue_post(int index, const void* bytes, size_t length, uint32_t tag);
// Takes the oldest entry, or nothing when empty.
std::optional<QueueEntry> queue_take(int index);
// Returns once the queue is empty (checked every 50 ms), or after timeout_ms (-1 = no limit).
// Returns true when it was empty.
bool queue_wait_empty(int index, int timeout_ms = -1);
// Frees every entry and closes the queue: posts are dropped until it is created again.
void queue_close(int index);
size_t queue_size(int index);

}  // namespace quilo
