/*
 * Runs the NFS service thread. After a start delay it turns a settings snapshot into an
 * NfsServiceConfig, opens the export and builds the portmapper, MOUNT and NFS programs, each
 * behind its own CRPCServer. When the built-in portmapper gets no listener on port 111, the NFS
 * and MOUNT mappings are set with the system's portmapper instead, and only those that succeeded
 * are unset at shutdown. The thread then blocks until the slot stops. It resets the servers before
 * the programs they call are destroyed at scope end.
 */
#include "nfs/nfs_thread.h"

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "core/log_channel.h"
#include "core/start_threads.h"
#include "nfs/mount.h"
#include "nfs/portmap.h"
#include "nfs/tcpsocket.h"
#include "platform/attribute_stream.h"
#include "platform/clock.h"

namespace quilo::nfs {

namespace {

constexpr int kStartDelayMs = 1500;
constexpr uint16_t kPortmapPort = 111;
constexpr size_t kNfsConnections = 30;
constexpr size_t kMountConnections = 10;
constexpr size_t kPortmapConnections = 10;

// Waits on the slot's wake event for at most ms (-1: until stopped); false once stopped.
bool wait_running(Event* wake, int ms) {
  // The deadline is used only when ms is not negative. For -1 the loop runs until service_running
  // turns false.
  const uint64_t end = monotonic_ms() + uint64_t(ms < 0 ? 0 : ms);
  while (service_running(kSlotNfs)) {
    const uint64_t now = monotonic_ms();
    if (ms >= 0 && now >= end) return true;
    // Without a deadline it waits in 1000 ms slices so the running check repeats. Without a wake
    // event it sleeps at most 100 ms at a time.
    const int left = ms < 0 ? 1000 : int(end - now);
    if (wake) wake->wait(left);
    else sleep_ms(left > 100 ? 100 : left);
  }
  return false;
}

const char* protocol_name(uint32_t protocol) { return protocol == kIpProtoTcp ? "tcp" : "udp"; }

}  // namespace

NfsServiceConfig nfs_config_from_settings(const GlobalSettings& s) {
  NfsServiceConfig c;
  // An empty address or one inet_addr cannot parse (INADDR_NONE) binds to all interfaces (0).
  c.bind_address = s.NFS_LocalIP[0] ? inet_addr(s.NFS_LocalIP) : 0;
  if (c.bind_address == INADDR_NONE) c.bind_address = 0;
  c.root = field_text(s.NFS_RootDir);
  // One trailing separator is removed; a relative root lies below the working directory.
  if (c.root.size() > 1 && (c.root.back() == '\\' || c.root.back() == '/')) c.root.pop_back();
  const std::string work = s.working_directory;
  if (!c.root.empty() && c.root[0] != '/' && !work.empty())
    c.root = work + (work.back() == '/' ? "" : "/") + c.root;
  c.export_name = field_text(s.NFS_ExportName);
  c.tcp = (s.NFS_Transport & 1) != 0;
  c.udp = (s.NFS_Transport & 2) != 0;
  c.mount_port = uint16_t(s.NFS_MountdPort);
  c.nfs_port = uint16_t(s.NFS_NFSdPort);
  c.options.uid = uint32_t(s.NFS_UserID);
  c.options.gid = uint32_t(s.NFS_GroupID);
  // Only the three version bits are kept. A setting of 0 serves no version.
  c.options.versions = uint32_t(s.NFS_Version) & 7;
  // Only 0 opens the export for writing.
  c.options.read_only = s.NFS_SecurityLevel != 0;
  return c;
}

void nfs_thread() {
  Event* wake = service_wake_event(kSlotNfs);
  if (wait_running(wake, kStartDelayMs)) {
    NfsServiceConfig c = nfs_config_from_settings(settings_snapshot());
    // The ExportFs is built even without a root, so the NFS program always has one. Attribute
    // streams are on only for a non-empty root that opened and supports them.
    auto fs = std::make_shared<ExportFs>(c.root.empty() ? std::string("/nonexistent") : c.root);
    c.options.streams = !c.root.empty() && fs->ok() && attribute_streams_supported(c.root);
    if (!c.root.empty() && !fs->ok())
      log_line(kLogFailure, "NFS Err: the root directory %s cannot be opened", c.root.c_str());

    auto portmap_prog = std::make_unique<CRPCProg_Portmap>();
    auto mount_prog = std::make_unique<CRPCProg_Mount>(path_table());
    auto nfs_prog = std::make_unique<CRPCProg_NFS>(path_table(), fs, c.options);
    // MOUNT offers the export only when both a root and an export name are set.
    if (!c.root.empty() && !c.export_name.empty()) mount_prog->AddExport(fs, c.export_name);

    auto nfs_server = std::make_unique<CRPCServer>();
    auto mount_server = std::make_unique<CRPCServer>();
    auto portmap_server = std::make_unique<CRPCServer>();
    nfs_server->Register(nfs_prog.get(), c.bind_address, c.nfs_port, c.tcp, c.udp, kNfsConnections);
    mount_server->Register(mount_prog.get(), c.bind_address, c.mount_port, c.tcp, c.udp,
                           kMountConnections);
    // The portmapper always listens on both transports on port 111, whatever c.tcp and c.udp say.
    portmap_server->Register(portmap_prog.get(), c.bind_address, kPortmapPort, true, true,
                             kPortmapConnections);
    for (const CRPCServer* server : {nfs_server.get(), mount_server.get(), portmap_server.get()})
      register_with_portmapper(*portmap_prog, *server);

    // Port 111 taken by the system's portmapper: the programs are registered with it instead.
    std::vector<PortMapping> registered;
    // No listener on the portmapper server means port 111 could not be taken. Only NFS and MOUNT
    // mappings go to the system portmapper, since the built-in one has no ports to offer.
    if (portmap_server->Listeners().empty()) {
      for (const CRPCServer* server : {nfs_server.get(), mount_server.get()}) {
        for (const auto& m : server_mappings(*server)) {
          // Only mappings the system portmapper accepted are kept, so shutdown unsets exactly
          // those.
          if (system_portmap_call(CRPCProg_Portmap::kSet, m)) registered.push_back(m);
        }
      }
      if (registered.empty())
        log_line(kLogNotable, "NFS Warn: port 111 is taken and no portmapper there took the registration");
      else
        log_line(kLogNotable, "NFS Inf: port 111 is held by the system's portmapper: %zu mappings registered with it",
                 registered.size());
    }
    for (const auto& m : portmap_prog->Mappings())
      log_line(kLogDetail, "NFS Inf: program %u version %u %s port %u", m.program, m.version,
               protocol_name(m.protocol), m.port);
    log_line(kLogNotable, "NFS Inf: exporting %s as %s (%s, versions 0x%X, MOUNT port %u, NFS port %u)",
             c.root.c_str(), c.export_name.c_str(), c.options.read_only ? "read-only" : "writable",
             c.options.versions, c.mount_port, c.nfs_port);

    // Blocks until the slot is stopped. The servers keep answering meanwhile.
    wait_running(wake, -1);

    // The programs leave the system portmapper's list with the service, so that no client is
    // sent to a port nobody answers on.
    for (const auto& m : registered) system_portmap_call(CRPCProg_Portmap::kUnset, m);
    // The servers go first, while the programs they hold raw pointers to are still alive.
    portmap_server.reset();
    mount_server.reset();
    nfs_server.reset();
    sleep_ms(50);
  }
  debug_trace("Thread Inf: NFS thread ends here\n");
}

}  // namespace quilo::nfs
