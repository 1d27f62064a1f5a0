/*
 * Starts POSIX threads, optionally detached, with a stack size chosen by effective_stack_size, and
 * reports failure through errno.
 */
#include "platform/thread.h"

#include <limits.h>

#include <cerrno>

namespace quilo {

size_t effective_stack_size(size_t requested) {
  // Zero picks the default; any other size is raised to at least PTHREAD_STACK_MIN, so a request
  // of 1 gives PTHREAD_STACK_MIN.
  if (requested == 0) return kDefaultThreadStack;
  const size_t kMinimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  size_t size = requested < kMinimum ? kMinimum : requested;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's frames are several times larger than a plain build's.
  constexpr size_t kSanitizerStack = 4 * 1024 * 1024;
  if (size < kSanitizerStack) size = kSanitizerStack;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr size_t kSanitizerStack = 1024 * 1024;
  if (size < kSanitizerStack) size = kSanitizerStack;
#endif
  return size;
}

bool start_thread(pthread_t* thread, void* (*fn)(void*), void* arg, size_t stack_size,
                  bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    // pthread functions return their error instead of setting errno, so it is copied into errno
    // for the caller.
    errno = rc;
    return false;
  }
  pthread_attr_setstacksize(&attr, effective_stack_size(stack_size));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t local;
  // With a null thread pointer the handle goes into local and is dropped.
  const int rc = pthread_create(thread ? thread : &local, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) errno = rc;
  return rc == 0;
}

}  // namespace quilo
