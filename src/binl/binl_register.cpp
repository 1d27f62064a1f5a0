// The BINL add-on as the core sees it: its slot and thread.
#include "binl/binl_service.h"
#include "binl/nic_database.h"
#include "meet/binl_meeting.h"
#include "core/service_registry.h"

namespace quilo {

void binl_register() {
  // BINL answers only beside a DHCP or proxyDHCP server, and stops first so that no client is
  // sent on to a boot file while the others go.
  register_service({.slot = kSlotBinl, .routine = binl::binl_service_thread,
                    .start_rank = 40, .stop_rank = 10, .needs_any = kBitDhcp | kBitPdhcp});
  binl_meeting().offer_datagram.store(binl::offer_binl_datagram);
}

}  // namespace quilo
