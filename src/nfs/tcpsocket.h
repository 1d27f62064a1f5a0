// The sockets of the RPC servers: a UDP listener (one thread answering datagrams) and a TCP
// listener on the session mode of the generic TCP server (one thread per connection, records
// framed by their record marks, a cap on connections). CRPCServer holds the programs one server
// answers for and its listeners.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "nfs/portmap.h"
#include "nfs/rpc.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo::nfs {

// Idle connections are closed after this long without a call.
inline constexpr uint32_t kTcpIdleTimeoutMs = 60000;

class CUdpListener {
 public:
  explicit CUdpListener(const ProgramTable& programs) : programs_(programs) {}
  ~CUdpListener();
  // Binds address:port (network order address, 0 = all) and starts the worker. False when the
  // socket cannot be bound (errno set).
  bool Start(uint32_t address, uint16_t port);
  uint16_t port() const { return port_; }

 private:
  static void* Main(void* self);
  void Run();

  const ProgramTable& programs_;
  UniqueFd socket_;
  uint16_t port_ = 0;
  Event stop_{true};
  pthread_t thread_{};
  bool started_ = false;
};

class CTcpListener;

class CRPCServer {
 public:
  CRPCServer();
  ~CRPCServer();
  CRPCServer(const CRPCServer&) = delete;
  CRPCServer& operator=(const CRPCServer&) = delete;

  // Puts prog into the table and starts the requested listeners on address:port. A listener
  // that cannot be bound is left out; the others work.
  void Register(CRPCProg* prog, uint32_t address, uint16_t port, bool tcp, bool udp,
                size_t max_connections);
  // The listeners that run, as {protocol, port}.
  struct Listener {
    uint32_t protocol;
    uint16_t port;
  };
  std::vector<Listener> Listeners() const;
  const ProgramTable& programs() const { return programs_; }
  // Closes the listeners and waits for their threads.
  void Stop();

 private:
  ProgramTable programs_;
  std::vector<std::unique_ptr<CUdpListener>> udp_;
  std::vector<std::unique_ptr<CTcpListener>> tcp_;
};

// Registers every served version of every program of server, for each of its listeners, in the
// portmapper's list.
void register_with_portmapper(CRPCProg_Portmap& portmap, const CRPCServer& server);
// The same mappings, for the system's portmapper.
std::vector<PortMapping> server_mappings(const CRPCServer& server);

// SET or UNSET of one mapping at the portmapper on 127.0.0.1:111 (the system's own). True when
// it answered TRUE.
bool system_portmap_call(uint32_t procedure, const PortMapping& m);

}  // namespace quilo::nfs
