// Fuzzes RPC over TCP as a connection sees it: the input is the byte stream, cut into records
// by their marks (fragments joined, a cap on the record), each record decoded as a call and
// dispatched to the portmapper, MOUNT and NFS programs.
// Properties: no read outside the input; every reply fits the reply buffer and starts with the
// call's xid; nothing outside the export changes.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "nfs/rpc.h"
#include "nfs_fuzz_fixture.h"

using namespace quilo::nfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fuzz::Fixture::instance();
  std::span<const uint8_t> stream(data, size);
  std::vector<uint8_t> joined, reply(kOutputBufferSize);
  for (int records = 0; records < 64 && !stream.empty(); ++records) {
    const size_t length = rpc_record_length(stream, 1 << 16);
    if (length == kRecordBad || length == kRecordNeedMore || length > stream.size()) break;
    std::span<const uint8_t> call;
    if (join_fragments(stream.first(length), joined, &call)) {
      O_Stream out(reply);
      if (process_rpc_call(f.programs, call, out, "127.0.0.1", kTransportTcp)) {
        if (out.pos() < 24 || out.pos() > reply.size()) std::abort();
        if (call.size() < 4 || std::memcmp(reply.data(), call.data(), 4) != 0) std::abort();
      }
    }
    stream = stream.subspan(length);
  }
  f.check_outside();
  return 0;
}
