// The BINL service thread and the process-wide BINL ready flag.
#pragma once

#include <atomic>

namespace quilo::binl {

// 1 at program start; 0 while the NIC driver database is loaded and network-card requests
// may be answered.
std::atomic<int>& binl_ready_flag();

// The thread body started by the launcher (slot BINL).
void binl_service_thread();

}  // namespace quilo::binl
