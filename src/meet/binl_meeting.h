// Where the DHCP server and the BINL add-on meet: the BINL in-progress count, the port 4011
// hand-off and the refresh of the boot-file tables' exists and size fields. Each side fills in
// its half when it is linked (BINL the hand-off, DHCP the table update); without the other
// nothing is registered, the count stays 0 and an update does nothing.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "records/dhcp_settings_record.h"

namespace quilo {

struct BinlMeeting {
  // Non-zero while a BINL run prepares assets: the DHCP services drop every request.
  std::atomic<int> in_progress{0};
  // Port 4011 hand-off: offered every datagram the proxyDHCP thread receives while the BINL
  // add-on is enabled. Returns true when BINL took it (NCQ answered, NCR or empty dropped).
  using OfferFn = bool (*)(int socket, const uint8_t* data, size_t length, const sockaddr_in& from);
  std::atomic<OfferFn> offer_datagram{nullptr};
  // Registered by the DHCP server: runs f over its boot-file tables under its own lock.
  using BootTablesFn = void (*)(const std::function<void(dhcp::BootFileEntry* boot_files,
                                                         dhcp::BootFileEntry* option67)>& f);
  std::atomic<BootTablesFn> update_boot_tables{nullptr};
};
BinlMeeting& binl_meeting();

// Runs f over the boot-file table and the option-67 table of the DHCP settings record, under
// the DHCP server's lock (the BINL run refreshes exists and size, and clears EFI slots); does
// nothing when no DHCP server is linked.
void dhcp_update_boot_tables(
    const std::function<void(dhcp::BootFileEntry* boot_files, dhcp::BootFileEntry* option67)>& f);

}  // namespace quilo
