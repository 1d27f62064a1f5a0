// The NFS program: the versions it serves, and the version 4 stub (versions 2 and 3 are in
// nfs_v2.cpp and nfs_v3.cpp).
#include "nfs/nfs_program.h"

#include <time.h>
#include <unistd.h>

#include "nfs/nfs_common.h"

namespace quilo::nfs {

namespace {

// Shifts the seconds into the high 32 bits and XORs in the nanoseconds and the process id (`<<`
// binds tighter than `^`). The constructor computes it once, so it stays fixed for the object's
// life and differs between runs.
uint64_t make_verifier() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) << 32 ^ uint64_t(ts.tv_nsec) ^ uint64_t(getpid());
}

}  // namespace

CRPCProg_NFS::CRPCProg_NFS(CPathTable& table, std::shared_ptr<ExportFs> fs,
                           const NfsOptions& options)
    : CRPCProg(kProgNfs), table_(table), fs_(std::move(fs)), options_(options),
      write_verifier_(make_verifier()) {
  // Each bit of the versions mask turns on one version: 1 version 2, 2 version 3, 4 version 4. For
  // example, a mask of 3 serves versions 2 and 3, and a mask of 0 serves none.
  set_served(2, options.versions & 1);
  set_served(3, options.versions & 2);
  set_served(4, options.versions & 4);
  attr_options_.uid = options.uid;
  attr_options_.gid = options.gid;
  attr_options_.streams = options.streams;
}

uint32_t CRPCProg_NFS::LowestVersion() const {
  // Scans upward and returns the first served version. With a mask of 5, the lowest is 2 and the
  // highest is 4.
  for (uint32_t v = 2; v <= 4; ++v)
    if (serves(v)) return v;
  return 0;
}

uint32_t CRPCProg_NFS::HighestVersion() const {
  for (uint32_t v = 4; v >= 2; --v)
    if (serves(v)) return v;
  return 0;
}

int CRPCProg_NFS::Process(I_Stream& in, O_Stream& out, const CallData& call) {
  // An unserved version gets PROG_MISMATCH with the served range. The range can span a gap: a mask
  // of 5 reports 2 to 4 although 3 is not served.
  if (!serves(call.version))
    return ProgramMismatch(out, call, LowestVersion(), HighestVersion());
  switch (call.version) {
    case 2: return ProcessV2(in, out, call);
    case 3: return ProcessV3(in, out, call);
    // Any served version other than 2 and 3 goes to the version 4 stub.
    default: return ProcessV4(in, out, call);
  }
}

// ---------------------------------------------------------------------------------------------
// Version 4

int CRPCProg_NFS::ProcessV4(I_Stream& in, O_Stream& out, const CallData& call) {
  // Procedure 0 is NULL, with an empty reply. Procedure 1 is the only other one answered.
  if (call.procedure == 0) return kProcessOk;
  if (call.procedure != 1) return kProcessUnavailable;
  const std::string_view tag = in.string(kMaxNameArg);
  const uint32_t minor = in.u32();
  // Only minor version 0 is accepted. Any other gets the mismatch status, the echoed tag and an
  // empty result array.
  if (minor != 0) {
    out.u32(10021);  // NFS4ERR_MINOR_VERS_MISMATCH
    out.string(tag);
    out.u32(0);
    return kProcessOk;
  }
  const uint32_t ops = in.u32();
  // Operations are not served: an empty compound succeeds, any other is not supported.
  out.u32(ops == 0 ? 0u : uint32_t(kNfsErrNotSupp));
  out.string(tag);
  out.u32(0);
  return kProcessOk;
}

}  // namespace quilo::nfs
