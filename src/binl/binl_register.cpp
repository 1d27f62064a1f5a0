// The BINL add-on as the core sees it: its slot and thread.
#include "binl/binl_service.h"
#include "binl/nic_database.h"
#include "dhcp/binl_meeting.h"
#include "core/service_registry.h"

namespace quilo {

void binl_register() {
  register_service({kSlotBinl, binl::binl_service_thread, nullptr});
  binl_meeting().offer_datagram.store(binl::offer_binl_datagram);
}

}  // namespace quilo
