// The NFS service as the core sees it: its slot. Its settings are only ever read.
#include "core/service_registry.h"
#include "nfs/nfs_thread.h"

namespace quilo {

void nfs_register() { register_service({kSlotNfs, nfs::nfs_thread}); }

}  // namespace quilo
