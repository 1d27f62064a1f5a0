// The portmapper program (100000, version 2): the mapping list of the NFS server's own
// programs, and the calls that register them with the system's portmapper when that one holds
// port 111.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "nfs/rpc.h"

namespace quilo::nfs {

struct PortMapping {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t protocol = 0;  // 6 TCP, 17 UDP
  uint32_t port = 0;
  bool operator==(const PortMapping&) const = default;
};

class CRPCProg_Portmap : public CRPCProg {
 public:
  enum Procedure : uint32_t { kNull = 0, kSet = 1, kUnset = 2, kGetPort = 3, kDump = 4, kCallIt = 5 };

  CRPCProg_Portmap();
  int Process(I_Stream& in, O_Stream& out, const CallData& call) override;

  // Adds a mapping unless the same one is there.
  void Add(const PortMapping& m);
  std::vector<PortMapping> Mappings() const;

 private:
  mutable std::mutex lock_;
  std::vector<PortMapping> list_;
};

// A call to the system portmapper's SET or UNSET (version 2) for one mapping.
std::vector<uint8_t> build_portmap_call(uint32_t xid, uint32_t procedure, const PortMapping& m);
// The boolean result of a portmapper reply to xid; false for anything but an accepted TRUE.
bool portmap_reply_true(std::span<const uint8_t> reply, uint32_t xid);

}  // namespace quilo::nfs
