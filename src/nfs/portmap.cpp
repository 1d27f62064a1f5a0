/*
 * Serves portmapper version 2 from an in-memory list of this server's mappings. It also builds and
 * checks the UDP messages that register with the system portmapper. Add, Mappings and the GETPORT
 * and DUMP procedures all read or change list_ only under lock_, so a listing never sees a
 * half-added entry. A call to any other version gets a program mismatch for 2..2.
 */
#include "nfs/portmap.h"

namespace quilo::nfs {

CRPCProg_Portmap::CRPCProg_Portmap() : CRPCProg(kProgPortmap) { set_served(2, true); }

void CRPCProg_Portmap::Add(const PortMapping& m) {
  std::lock_guard<std::mutex> g(lock_);
  // Linear scan: an identical mapping is not added twice.
  for (const auto& e : list_)
    if (e == m) return;
  list_.push_back(m);
}

std::vector<PortMapping> CRPCProg_Portmap::Mappings() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_;
}

int CRPCProg_Portmap::Process(I_Stream& in, O_Stream& out, const CallData& call) {
  if (call.version != 2) return ProgramMismatch(out, call, 2, 2);
  switch (call.procedure) {
    case kNull:
      return kProcessOk;
    case kSet:
    case kUnset:
      // Only the server's own programs are listed; nobody else may change the list.
      in.u32(), in.u32(), in.u32(), in.u32();
      out.boolean(false);
      return kProcessOk;
    case kGetPort: {
      PortMapping want;
      want.program = in.u32();
      want.version = in.u32();
      want.protocol = in.u32();
      // The port field of the argument plays no part in the lookup.
      in.u32();
      // An unknown mapping answers 0, and the first match in the list wins.
      uint32_t port = 0;
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& e : list_) {
        if (e.program == want.program && e.version == want.version && e.protocol == want.protocol) {
          port = e.port;
          break;
        }
      }
      out.u32(port);
      return kProcessOk;
    }
    case kDump: {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& e : list_) {
        // Each entry is preceded by TRUE and the list ends with FALSE, the XDR form of an optional
        // list.
        out.boolean(true);
        out.u32(e.program);
        out.u32(e.version);
        out.u32(e.protocol);
        out.u32(e.port);
      }
      out.boolean(false);
      return kProcessOk;
    }
    case kCallIt:
      // No call is forwarded: the arguments are read and nothing is answered after the header.
      in.u32(), in.u32(), in.u32();
      in.opaque(kInputBufferSize);
      return kProcessOk;
    default:
      return kProcessUnavailable;
  }
}

std::vector<uint8_t> build_portmap_call(uint32_t xid, uint32_t procedure, const PortMapping& m) {
  // The 64 bytes hold the 56-byte call: 10 header words and 4 mapping words, trimmed to the
  // written length below.
  std::vector<uint8_t> buf(64);
  O_Stream out(buf);
  out.u32(xid);
  out.u32(0);  // call
  out.u32(2);  // RPC version
  out.u32(kProgPortmap);
  out.u32(2);
  out.u32(procedure);
  out.u32(0), out.u32(0);  // credential AUTH_NONE
  out.u32(0), out.u32(0);  // verifier AUTH_NONE
  out.u32(m.program);
  out.u32(m.version);
  out.u32(m.protocol);
  out.u32(m.port);
  buf.resize(out.pos());
  return buf;
}

bool portmap_reply_true(std::span<const uint8_t> reply, uint32_t xid) {
  try {
    I_Stream in(reply);
    // The words read are the xid, REPLY (1) and MSG_ACCEPTED (0), so a denied reply gives false.
    if (in.u32() != xid || in.u32() != 1 || in.u32() != 0) return false;  // accepted reply
    // Verifier flavor, then its body, both skipped.
    in.u32();
    in.opaque(kMaxAuthBytes);
    if (in.u32() != kSuccess) return false;
    // XDR TRUE is 1, so any other value counts as false.
    return in.u32() == 1;
  } catch (const XdrError&) {
    return false;
  }
}

}  // namespace quilo::nfs
