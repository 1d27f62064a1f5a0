// Starting a thread with a stack of at least a requested size. Requested sizes are minimums:
// never below the platform's minimum, and larger under ThreadSanitizer, whose frames are.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace quilo {

// What a thread that asks for no particular size (0) gets: the usual 8 MiB of a main thread.
inline constexpr size_t kDefaultThreadStack = 8 * 1024 * 1024;

// The stack a thread that asked for requested bytes gets here.
size_t effective_stack_size(size_t requested);

// Starts fn(arg). detached threads free themselves when they end. Returns false with errno set
// when the thread could not be started; fn then never runs.
bool start_thread(pthread_t* thread, void* (*fn)(void*), void* arg, size_t stack_size,
                  bool detached = false);

}  // namespace quilo
