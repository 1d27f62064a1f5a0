// The local address list kept by the Scheduler thread: the host's own IPv4 addresses, used by
// the DHCP services for broadcast answers and sent to the console as message 109.
#pragma once

#include <cstdint>
#include <vector>

namespace quilo {

constexpr int kMaxLocalAddresses = 30;

#pragma pack(push, 1)
struct LocalAddressEntry {
  uint32_t address;  // network byte order
  uint8_t zero[4];
};
struct LocalAddressList {
  uint32_t count;
  LocalAddressEntry entries[kMaxLocalAddresses];
};
#pragma pack(pop)
static_assert(sizeof(LocalAddressList) == 244);

// A copy of the current list (taken under its lock).
LocalAddressList local_address_list();
// Builds a list from addresses (at most 30).
LocalAddressList make_local_address_list(const std::vector<uint32_t>& addresses);
// Raises the stored count by one so that the next rebuild differs, and wakes the Scheduler.
void local_address_list_invalidate();

// Scheduler thread routine (slot "Scheduler").
void scheduler_thread();

}  // namespace quilo
