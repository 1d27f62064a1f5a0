/*
 * Keeps a mutex-guarded list of the host's own addresses. The scheduler thread rebuilds it at
 * start, on a wake signal, on an address-change notification, or after a 20-second timeout. The
 * list is sent to the console only when its bytes differ from the stored copy.
 */
#include "core/local_addresses.h"

#include <cstring>
#include <mutex>

#include "records/console_messages.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/host.h"

namespace quilo {

namespace {

std::mutex g_list_lock;
LocalAddressList g_list{};

// Rebuilds the list from the host's own addresses; sends it to the console when it changed.
void rebuild() {
  LocalAddressList fresh = make_local_address_list(host_own_addresses(kMaxLocalAddresses));
  bool changed;
  {
    std::lock_guard guard(g_list_lock);
    changed = std::memcmp(&fresh, &g_list, sizeof fresh) != 0;
    if (changed) g_list = fresh;
  }
  if (changed) console_send(kMsgAddressList, &fresh, sizeof fresh, false);
}

}  // namespace

LocalAddressList make_local_address_list(const std::vector<uint32_t>& addresses) {
  LocalAddressList list;
  // Zeroed whole so that unused entries and padding compare equal in rebuild's memcmp.
  std::memset(&list, 0, sizeof list);
  for (uint32_t a : addresses) {
    if (list.count >= kMaxLocalAddresses) break;
    list.entries[list.count++].address = a;
  }
  return list;
}

LocalAddressList local_address_list() {
  std::lock_guard guard(g_list_lock);
  return g_list;
}

void local_address_list_invalidate() {
  {
    std::lock_guard guard(g_list_lock);
    // Bumping count makes the stored list differ from any fresh one, so the next rebuild sends it
    // even when the addresses are unchanged.
    ++g_list.count;
  }
  signal_service(kSlotScheduler);
}

void scheduler_thread() {
  AddressChangeWatcher watcher;
  Event* wake = service_wake_event(kSlotScheduler);
  rebuild();
  while (service_running(kSlotScheduler)) {
    WaitSource sources[2] = {WaitSource::of(*wake), WaitSource::readable(watcher.fd())};
    // Without a valid watcher, only the wake event is waited on.
    int n = watcher.valid() ? 2 : 1;
    int which = wait_any(std::span<const WaitSource>(sources, n), 20000);
    if (!service_running(kSlotScheduler)) break;
    if (which == 1) watcher.drain();
    rebuild();
  }
  debug_trace("Thread Inf: *** IP Pooling thread ends here\n");
}

}  // namespace quilo
