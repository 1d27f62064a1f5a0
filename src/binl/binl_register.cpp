// The BINL add-on as the core sees it: its slot and thread.
#include "binl/binl_service.h"
#include "core/service_registry.h"

namespace quilo {

void binl_register() {
  register_service({kSlotBinl, binl::binl_service_thread, nullptr});
}

}  // namespace quilo
