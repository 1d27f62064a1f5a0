/*
 * Keeps one SlotState per service slot: a running flag, the bound UDP socket and its port, and,
 * under a mutex, the wake event, thread handle, completion record and bind address. start_service
 * binds a UDP slot's socket, makes a wake event for event-woken slots, publishes these handles,
 * sets the running flag and then spawns the routine's thread, which marks its ThreadDone when the
 * routine returns. A stop clears the flag and wakes the thread by its event or by a datagram to
 * its own port. It then waits on the ThreadDone records up to a deadline, and
 * close_service_handles closes the socket and joins or detaches the thread.
 */
#include "core/start_threads.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "records/console_messages.h"
#include "records/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/service_registry.h"
#include "core/service_manager.h"
#include "link/port_discovery.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/udp_socket.h"
#include "platform/unique_fd.h"

namespace quilo {


namespace {

// Completion of one service thread, shared by the thread and the launcher.
struct ThreadDone {
  std::mutex lock;
  std::condition_variable cv;
  // Set under lock only after the routine has returned; waiters on cv test it as their predicate.
  bool done = false;
};

// running, socket and bound_port are atomics read without the mutex; the other members change only
// under lock.
struct SlotState {
  std::atomic<int> running{0};
  std::atomic<int> socket{-1};
  // The port actually bound, read back with getsockname; 0 when there is no socket, and then
  // signal_service sends nothing.
  std::atomic<int> bound_port{0};
  std::mutex lock;  // guards the handles below
  std::shared_ptr<Event> wake;
  std::thread thread;
  std::shared_ptr<ThreadDone> done;
  std::string bind_address;
};

std::array<SlotState, kSlotCount> g_slots;
// exchange(true) makes each slot log its missing routine once per process.
std::array<std::atomic<bool>, kSlotCount> g_unavailable_logged{};

bool valid_slot(int slot) { return slot >= 0 && slot < kSlotCount; }

// How a slot's socket is bound: what its service registered, read from the settings now.
SlotSocketSettings slot_socket_settings(int slot) {
  SlotSocketSettings out;
  // Starts from the slot's default port; a registered config callback may overwrite any field from
  // the current settings.
  out.port = kServiceSlots[slot].default_port;
  if (SlotSocketConfig config = registered_socket_config(slot))
    settings_read([&](const GlobalSettings& s) {
      config(s, &out);
      return 0;
    });
  return out;
}

bool wake_datagram_to(const std::string& address, int port) {
  // An empty address passes 0 rather than going through inet_addr.
  return send_wake_datagram(address.empty() ? 0 : inet_addr(address.c_str()), static_cast<uint16_t>(port));
}

}  // namespace

bool service_running(int slot) {
  // The acquire load pairs with the release stores in set_service_running and start_service.
  return valid_slot(slot) && g_slots[slot].running.load(std::memory_order_acquire) != 0;
}

void set_service_running(int slot, bool on) {
  if (valid_slot(slot)) g_slots[slot].running.store(on ? 1 : 0, std::memory_order_release);
}

int service_socket(int slot) { return valid_slot(slot) ? g_slots[slot].socket.load() : -1; }

Event* service_wake_event(int slot) {
  if (!valid_slot(slot)) return nullptr;
  std::lock_guard guard(g_slots[slot].lock);
  // The returned pointer stays usable while the running thread runs, because its lambda holds its
  // own copy of the shared_ptr.
  return g_slots[slot].wake.get();
}

int effective_service_port(const char* database_name, const char* protocol, int port,
                           int default_port) {
  // For example, with default 69 a configured 1069 is returned without lookup; a configured 69
  // returns the database's port for the name if it is positive, else 69. A null database name
  // returns the port as given.
  if (port != default_port || !database_name) return port;
  const int listed = service_database_port(database_name, protocol);
  return listed > 0 ? listed : default_port;
}

std::string bind_error_text(int err, const char* slot_name, const char* bind_address) {
  // snprintf truncates any report longer than 1023 characters.
  char text[1024];
  if (err == EINVAL || err == EADDRINUSE) {
    std::snprintf(text, sizeof text,
                  "Error %d\n%s\n\nQuilo can not bind the %s port\nan application is already "
                  "listening on this port",
                  err, system_error_text(err), slot_name);
  } else if (err == EADDRNOTAVAIL) {
    std::snprintf(text, sizeof text,
                  "Error %d\n%s\n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is "
                  "not available for this host\nEither remove the %s service or suppress %s "
                  "interface assignation",
                  err, system_error_text(err), slot_name, bind_address, slot_name, bind_address);
  } else {
    std::snprintf(text, sizeof text, "Bind error %d\n%s", err, system_error_text(err));
  }
  return text;
}

int bind_service_socket(const char* slot_name, int socket_kind, const char* database_name,
                        int default_port, const SlotSocketSettings& settings) {
  int type = socket_kind == kUdpSocket ? SOCK_DGRAM : SOCK_STREAM;
  // UniqueFd closes the socket on every early return; only a successful bind releases it to the
  // caller.
  UniqueFd sock(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (!sock) {
    int err = errno;
    log_error_box("Error : Can't create socket\nError %d (%s)", err, system_error_text(err));
    return -1;
  }
  const int port = settings.port;
  if (settings.reuse_address) {
    int on = 1;
    // A failed SO_REUSEADDR is only traced; the bind still goes ahead.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
      debug_trace("Port %d may be reused", port);
    else
      debug_trace("setsockopt error");
  }
  int bind_port = effective_service_port(database_name, type == SOCK_DGRAM ? "udp" : "tcp", port,
                                         default_port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(bind_port));
  const char* shown = settings.bind_address.c_str();
  // An empty bind address binds every address.
  addr.sin_addr.s_addr = shown[0] ? inet_addr(shown) : htonl(INADDR_ANY);
  int err = 0;
  if (shown[0] && settings.bind_to_interface) {
    // A socket bound to a unicast address never sees the broadcasts of clients that have no
    // address yet: bind any address on the interface that holds the configured one instead.
    std::string device;
    for (const auto& ifa : interface_addresses(true))
      if (ifa.address == addr.sin_addr.s_addr) device = ifa.name.substr(0, ifa.name.find(':'));
    if (device.empty()) {
      // No interface holds the address: reported with the "not available for this host" text.
      err = EADDRNOTAVAIL;
    } else if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                            static_cast<socklen_t>(device.size())) != 0) {
      err = errno;
    } else {
      // Once the socket is tied to the device, it binds any address so that broadcasts reach it.
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
    }
  }
  if (err == 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock.release();
  // An error from the interface step is kept; only a failed bind takes errno.
  if (err == 0) err = errno;
  log_error_box("%s", bind_error_text(err, slot_name, shown).c_str());
  sock.reset();
  debug_trace("bind port to %s port %d failed\n", shown[0] ? shown : "0.0.0.0", bind_port);
  return -1;
}

bool wake_service(const char* database_name, int socket_kind, int port, int default_port,
                  const char* bind_address) {
  // Stream slots cannot be woken by a datagram, so nothing is sent.
  if (socket_kind != kUdpSocket) return false;
  int p = effective_service_port(database_name, "udp", port, default_port);
  return wake_datagram_to(bind_address ? bind_address : "", p);
}

void signal_service(int slot) {
  if (!valid_slot(slot)) return;
  SlotState& st = g_slots[slot];
  std::shared_ptr<Event> wake;
  std::string address;
  {
    // Copied under lock so the event stays alive even if close_service_handles resets st.wake
    // meanwhile.
    std::lock_guard guard(st.lock);
    wake = st.wake;
    address = st.bind_address;
  }
  if (kServiceSlots[slot].wake_method == kWakeByEvent) {
    // A slot without an event returns silently; an event that cannot be set aborts the process
    // after the error box.
    if (wake && !wake->set()) {
      log_error_box("Internal error: can not signal the %s thread", kServiceSlots[slot].name);
      std::abort();
    }
    return;
  }
  int port = st.bound_port.load();
  if (port > 0) wake_datagram_to(address, port);
}

// For example, running slots with bits 0x1 and 0x4 give 0x5.
uint32_t running_services_mask() {
  uint32_t mask = 0;
  for (int i = 0; i < kSlotCount; ++i)
    if (service_running(i)) mask |= kServiceSlots[i].bit;
  return mask;
}

void close_service_handles(int slot) {
  if (!valid_slot(slot)) return;
  SlotState& st = g_slots[slot];
  // exchange closes the descriptor only once, even when several callers get here.
  int fd = st.socket.exchange(-1);
  if (fd >= 0) ::close(fd);
  st.bound_port.store(0);
  std::thread thread;
  std::shared_ptr<ThreadDone> done;
  {
    std::lock_guard guard(st.lock);
    st.wake.reset();  // the thread keeps its own reference while it runs
    thread = std::move(st.thread);
    done = std::move(st.done);
  }
  if (!thread.joinable()) return;
  bool ended = false;
  if (done) {
    std::lock_guard guard(done->lock);
    ended = done->done;
  }
  // A thread whose routine has returned is joined; one still running, including the caller's own
  // thread, is detached.
  if (ended || thread.get_id() == std::this_thread::get_id())
    ended ? thread.join() : thread.detach();
  else
    thread.detach();  // it lost its handles; it must not use them any more
}

// Returns 1 when the thread was started, else 0.
int start_service(int slot) {
  if (!valid_slot(slot)) return 0;
  const ServiceSlot& d = kServiceSlots[slot];
  ServiceRoutine routine = registered_routine(slot);
  if (!routine) {
    if (!g_unavailable_logged[slot].exchange(true))
      log_line(kLogNotable, "Thread Warn: the %s service is not available in this build", d.name);
    return 0;
  }
  SlotState& st = g_slots[slot];
  // A service stopped on its own (console commands 201 and 202) still holds its handles.
  if (!service_running(slot)) close_service_handles(slot);
  const SlotSocketSettings socket_settings = slot_socket_settings(slot);
  const std::string& address = socket_settings.bind_address;
  if (d.socket_kind == kUdpSocket) {
    // The flag stays 0 while the socket is rebound; a bind failure returns with it cleared,
    // already reported by bind_service_socket.
    st.running.store(0);
    int fd = bind_service_socket(d.name, d.socket_kind, d.database_name, d.default_port,
                                 socket_settings);
    if (fd < 0) return 0;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // The port read back here, not the configured one, is where signal_service sends its wake
    // datagram.
    st.bound_port.store(ntohs(bound.sin_port));
    st.socket.store(fd);
  }
  std::shared_ptr<Event> wake;
  if (d.wake_method == kWakeByEvent) {
    wake = std::make_shared<Event>(false);
    if (!wake->valid()) {
      // Undoes the socket bound above before giving up.
      close_service_handles(slot);
      return 0;
    }
  }
  auto done = std::make_shared<ThreadDone>();
  {
    std::lock_guard guard(st.lock);
    st.wake = wake;
    st.bind_address = address;
    st.done = done;
  }
  // The handles are published first and the flag is set before the thread exists, so the routine's
  // first checks already see them.
  st.running.store(1, std::memory_order_release);
  try {
    // The lambda keeps wake and done alive after the slot drops them; done is marked and waiters
    // woken only once the routine returns.
    std::thread t([routine, wake, done]() {
      routine();
      std::lock_guard guard(done->lock);
      done->done = true;
      done->cv.notify_all();
    });
    std::lock_guard guard(st.lock);
    st.thread = std::move(t);
  } catch (const std::system_error&) {
    st.running.store(0);
    close_service_handles(slot);
    return 0;
  }
  return 1;
}

void start_services(bool first_start) {
  // On the first start only, the Console, Registry and Scheduler slots start before any worker,
  // with 200 ms after the Console.
  if (first_start) {
    start_service(kSlotConsole);
    sleep_ms(200);
    start_service(kSlotRegistry);
    start_service(kSlotScheduler);
  }
  uint32_t enabled = static_cast<uint32_t>(
      settings_read([](const GlobalSettings& s) { return s.QUILO_Services; }));
  for (int slot : worker_start_order()) {
    if (!(enabled & kServiceSlots[slot].bit)) continue;
    const uint32_t needs = registered_needs(slot);
    // One enabled bit among the needs is enough: needs 0x6 with enabled 0x2 still starts the slot.
    if (needs && !(enabled & needs)) continue;
    // Running slots are skipped, so a later call starts only the missing ones.
    if (service_running(slot)) continue;
    start_service(slot);
  }
  sleep_ms(200);
  send_to_console(kMsgEndOfInit);
  // Under a service manager the start counts as done once every enabled service is up.
  if (first_start) notify_service_manager("READY=1");
}

namespace {

// Waits until every thread of the list has ended, at most until the deadline.
void wait_threads(const std::vector<std::shared_ptr<ThreadDone>>& threads, uint64_t deadline_ms) {
  // One deadline is shared by all threads: if the first takes 700 ms of a 1000 ms budget, the next
  // waits at most 300 ms; once it has passed, the rest are not waited for.
  for (const auto& done : threads) {
    if (!done) continue;
    std::unique_lock lock(done->lock);
    uint64_t now = monotonic_ms();
    if (now >= deadline_ms) break;
    done->cv.wait_for(lock, std::chrono::milliseconds(deadline_ms - now), [&] { return done->done; });
  }
}

std::shared_ptr<ThreadDone> done_of(int slot) {
  std::lock_guard guard(g_slots[slot].lock);
  return g_slots[slot].done;
}

}  // namespace

void stop_services(bool suspend) {
  std::vector<std::shared_ptr<ThreadDone>> signalled;
  // Only running slots are stopped; the flag is cleared before the wake so the woken thread sees
  // it false.
  auto stop_one = [&](int slot) {
    if (!service_running(slot)) return;
    set_service_running(slot, false);
    signal_service(slot);
    signalled.push_back(done_of(slot));
  };
  // Only a full stop is reported to the service manager, and only then do the Scheduler and
  // Registry stop, after the workers.
  if (!suspend) notify_service_manager("STOPPING=1");
  for (int slot : worker_stop_order()) stop_one(slot);
  if (!suspend) {
    stop_one(kSlotScheduler);
    stop_one(kSlotRegistry);
  }
  if (!signalled.empty()) {
    wait_threads(signalled, monotonic_ms() + 1000);
    for (int slot = 0; slot < kSlotCount; ++slot)
      if (!(kServiceSlots[slot].bit & kHousekeepingBits)) close_service_handles(slot);
    // A suspend leaves the housekeeping slots and the Console running.
    if (suspend) {
      debug_trace("worker level 1 threads have returned\n");
      return;
    }
    close_service_handles(kSlotScheduler);
    close_service_handles(kSlotRegistry);
  }
  if (suspend) return;
  // The Console stops last, 100 ms after the rest.
  sleep_ms(100);
  if (service_running(kSlotConsole)) {
    set_service_running(kSlotConsole, false);
    signal_service(kSlotConsole);
    // The stop may come from the Console thread itself (command 203): it cannot wait for
    // itself, so it ends after this call returns and its handles are closed then.
    auto done = done_of(kSlotConsole);
    bool on_console = false;
    {
      std::lock_guard guard(g_slots[kSlotConsole].lock);
      // The thread id is compared under lock because close_service_handles moves the handle out
      // under the same lock.
      on_console = g_slots[kSlotConsole].thread.get_id() == std::this_thread::get_id();
    }
    if (!on_console) {
      wait_threads({done}, monotonic_ms() + 1000);
      close_service_handles(kSlotConsole);
    }
  }
  debug_trace("all level 1 threads have returned\n");
}

}  // namespace quilo
