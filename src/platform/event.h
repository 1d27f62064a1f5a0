// Event objects and a wait on several of them and sockets: the Linux stand-in for
// auto- and manual-reset events and WaitForMultipleObjects over events and sockets.
#pragma once

#include <atomic>
#include <span>

namespace quilo {

// An eventfd-backed event. An auto-reset event wakes one waiter and resets itself;
// a manual-reset event stays set until reset().
class Event {
 public:
  explicit Event(bool manual_reset = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool manual_reset() const { return manual_; }
  // Returns false only when the event could not be set (a closed event).
  bool set();
  void reset();
  // Waits until the event is set or timeout_ms passes (-1 = no limit).
  // Returns true when the event was set (an auto-reset event is then reset).
  bool wait(int timeout_ms);
  // Consumes the signal of an auto-reset event after poll reported it readable.
  // Returns false when another waiter took it first.
  bool try_consume();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool manual_ = false;
};

// One thing to wait on: an event, or a file descriptor that becomes readable.
struct WaitSource {
  Event* event = nullptr;
  int fd = -1;
  static WaitSource of(Event& e) { return WaitSource{&e, -1}; }
  static WaitSource readable(int fd) { return WaitSource{nullptr, fd}; }
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

// Waits until one source is signalled or readable. Returns the index of the first
// ready source (lowest index wins), kWaitTimeout after timeout_ms (-1 = no limit),
// or kWaitFailed on a poll error. An auto-reset event that is reported is reset.
int wait_any(std::span<const WaitSource> sources, int timeout_ms);

}  // namespace quilo
