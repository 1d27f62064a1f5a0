// Fuzzes each procedure's argument decoder: the first byte picks the program and version
// (0 MOUNT 3, 1 MOUNT 1, 2 NFS 2, 3 NFS 3, 4 NFS 4, 5 portmapper), the second the procedure; the
// rest are the arguments after a valid call header.
// Properties: a short or lying argument is GARBAGE_ARGS, never a read past the input; every
// reply fits; nothing outside the export changes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nfs/rpc.h"
#include "nfs_fuzz_fixture.h"

using namespace quilo::nfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto& f = fuzz::Fixture::instance();
  static const uint32_t kTargets[][2] = {{kProgMount, 3}, {kProgMount, 1}, {kProgNfs, 2},
                                         {kProgNfs, 3},   {kProgNfs, 4},   {kProgPortmap, 2}};
  const auto& t = kTargets[data[0] % 6];
  const uint32_t proc = data[1] % 24;
  std::vector<uint8_t> call(40);
  O_Stream h(call);
  h.u32(0x0F0F0F0F), h.u32(0), h.u32(2), h.u32(t[0]), h.u32(t[1]), h.u32(proc);
  h.u32(0), h.u32(0), h.u32(0), h.u32(0);
  call.insert(call.end(), data + 2, data + size);
  std::vector<uint8_t> reply(kOutputBufferSize);
  O_Stream out(reply);
  if (process_rpc_call(f.programs, call, out, "127.0.0.1", kTransportUdp) && out.pos() < 24)
    std::abort();
  f.check_outside();
  return 0;
}
