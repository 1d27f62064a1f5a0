// eventfd-backed events and a poll-based wait over events and sockets.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

namespace quilo {
namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline for poll (-1 = no limit, 0 = expired).
int remaining(int64_t deadline, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  int64_t left = deadline - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Event::Event(bool manual_reset) : manual_(manual_reset) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

bool Event::set() {
  if (fd_ < 0) return false;
  uint64_t one = 1;
  for (;;) {
    ssize_t n = write(fd_, &one, sizeof one);
    if (n == sizeof one) return true;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the counter is saturated, so the event is set already.
    return n < 0 && errno == EAGAIN;
  }
}

void Event::reset() {
  if (fd_ < 0) return;
  uint64_t value;
  // Without EFD_SEMAPHORE one read takes the whole counter.
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::try_consume() {
  if (fd_ < 0) return false;
  uint64_t value;
  for (;;) {
    ssize_t n = read(fd_, &value, sizeof value);
    if (n == sizeof value) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: another waiter took it
  }
}

bool Event::wait(int timeout_ms) {
  if (fd_ < 0) return false;
  int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, remaining(deadline, timeout_ms));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rc == 0) return false;
    if (manual_) return true;
    if (try_consume()) return true;
    // Another waiter consumed it; keep waiting for the rest of the time.
    if (timeout_ms >= 0 && remaining(deadline, timeout_ms) == 0) return false;
  }
}

int wait_any(std::span<const WaitSource> sources, int timeout_ms) {
  std::vector<pollfd> fds(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const WaitSource& s = sources[i];
    fds[i].fd = s.event ? s.event->fd() : s.fd;
    fds[i].events = POLLIN;
  }
  int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    int rc = poll(fds.data(), fds.size(), remaining(deadline, timeout_ms));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc == 0) return kWaitTimeout;
    for (size_t i = 0; i < fds.size(); ++i) {
      short r = fds[i].revents;
      if (r & POLLNVAL) return kWaitFailed;  // a closed descriptor would spin forever
      if (!(r & (POLLIN | POLLHUP | POLLERR))) continue;
      Event* e = sources[i].event;
      if (e && !e->manual_reset() && !e->try_consume()) continue;
      return static_cast<int>(i);
    }
    if (timeout_ms >= 0 && remaining(deadline, timeout_ms) == 0) return kWaitTimeout;
  }
}

}  // namespace quilo
