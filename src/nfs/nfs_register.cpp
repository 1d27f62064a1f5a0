// The NFS service as the core sees it: its slot. Its settings are only ever read.
#include "core/service_registry.h"
#include "nfs/nfs_thread.h"

namespace quilo {

// NFS starts first: the boot services may hand out paths it serves.
void nfs_register() {
  register_service({.slot = kSlotNfs, .routine = nfs::nfs_thread, .start_rank = 10, .stop_rank = 50});
}

}  // namespace quilo
