// The NFS service thread: builds the portmapper, MOUNT and NFS servers from the settings and
// keeps them until the slot is stopped.
#pragma once

#include <cstdint>
#include <string>

#include "records/global_settings.h"
#include "nfs/nfs_program.h"

namespace quilo::nfs {

// What the service makes of its settings.
struct NfsServiceConfig {
  uint32_t bind_address = 0;  // network order, 0 = all interfaces
  std::string root;           // exported directory ("" when none)
  std::string export_name;
  bool tcp = true;
  bool udp = true;
  uint16_t mount_port = 1058;
  uint16_t nfs_port = 2049;
  NfsOptions options;
};
NfsServiceConfig nfs_config_from_settings(const GlobalSettings& s);

void nfs_thread();

}  // namespace quilo::nfs
