// Facts about this host: names, directories and IPv4 interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quilo {

// The computer name: the host name up to its first dot, upper case, at most 15 characters.
std::string computer_name();

// TEMP, else TMP, else TMPDIR, else /tmp; without a trailing slash.
std::string temp_directory();

// Full path of the running executable (/proc/self/exe).
std::string executable_path();

// Directory for lock files, sockets and the published console port:
// $XDG_RUNTIME_DIR/quilo, else /run/quilo for root, else <temp>/quilo-<uid>. Created (0700).
std::string runtime_directory();

struct InterfaceAddress {
  std::string name;           // interface name, e.g. "eth0"
  int index = 0;              // interface index
  uint32_t address = 0;       // IPv4 address, network byte order
  uint32_t netmask = 0;       // network byte order
  uint32_t broadcast = 0;     // network byte order, 0 when none
  bool loopback = false;
  bool up = false;
  std::array<uint8_t, 6> mac{};  // hardware address, zero when unknown
};

// IPv4 addresses of the host's interfaces (getifaddrs), in the order the system lists them.
std::vector<InterfaceAddress> interface_addresses(bool include_loopback);

// The same list kept between calls, for paths that ask per request (reading it afresh costs a
// netlink dump and a socket per interface): read again within 100 ms of an IPv4 address change
// the kernel reports, and at least every 5 seconds (link state; or when no watcher could be opened).
std::vector<InterfaceAddress> interface_addresses_cached(bool include_loopback);

// What resolving the host's own name yields on the system this program was designed for:
// the IPv4 addresses of the host's interfaces, loopback excluded, at most max_count,
// in network byte order.
std::vector<uint32_t> host_own_addresses(size_t max_count = 30);

// Watches the kernel for IPv4 address changes (netlink). fd() becomes readable on a change;
// drain() consumes the pending notifications and says whether there were any.
class AddressChangeWatcher {
 public:
  AddressChangeWatcher();
  ~AddressChangeWatcher();
  AddressChangeWatcher(const AddressChangeWatcher&) = delete;
  AddressChangeWatcher& operator=(const AddressChangeWatcher&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool drain();

 private:
  int fd_ = -1;
};

}  // namespace quilo
