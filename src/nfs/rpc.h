// ONC RPC (RFC 5531) as the NFS server speaks it: the call header, the reply header, dispatch
// of a call to the program that serves it, and the record marking of RPC over TCP. All of it
// works on byte spans, so that tests and fuzz targets drive it without sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/xdr.h"

namespace quilo::nfs {

inline constexpr uint32_t kProgramBase = 100000;
inline constexpr uint32_t kProgPortmap = 100000;
inline constexpr uint32_t kProgNfs = 100003;
inline constexpr uint32_t kProgMount = 100005;
inline constexpr size_t kProgramSlots = 15;  // programs 100000 to 100014

// Accept status of an accepted reply.
enum AcceptStatus : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};

// Transport kinds (values of the socket kind).
enum Transport : int { kTransportTcp = 1, kTransportUdp = 2 };
inline constexpr uint32_t kIpProtoTcp = 6;
inline constexpr uint32_t kIpProtoUdp = 17;

// Sizes of the connection buffers: a record (all its fragments) must fit the input buffer; a
// reply must fit the output buffer.
inline constexpr size_t kInputBufferSize = 843776;
inline constexpr size_t kOutputBufferSize = 163840;
// Largest credential or verifier body (RFC 5531 MAX_AUTH_BYTES).
inline constexpr size_t kMaxAuthBytes = 400;

// What a program's Process returns.
enum ProcessResult : int {
  kProcessOk = 0,
  kProcessGarbage = 1,
  kProcessUnavailable = 2,
  kProcessReplyComplete = 3,  // the program wrote the whole reply (program mismatch)
};

// One call as a program sees it.
struct CallData {
  uint32_t version = 0;
  uint32_t procedure = 0;
  std::string client;   // the caller's address as dotted text
  int transport = kTransportUdp;
  size_t accept_status_pos = 0;  // where the accept status lies in the reply
};

class CRPCProg {
 public:
  explicit CRPCProg(uint32_t program) : program_(program) {}
  virtual ~CRPCProg() = default;
  CRPCProg(const CRPCProg&) = delete;
  CRPCProg& operator=(const CRPCProg&) = delete;

  // Decodes the arguments from in and writes the results to out (after the reply header).
  // May throw XdrError on short or invalid arguments.
  virtual int Process(I_Stream& in, O_Stream& out, const CallData& call) = 0;
  void SetTrace(bool on) { trace_ = on; }

  uint32_t program() const { return program_; }
  bool serves(uint32_t version) const { return version < 15 && (versions_ >> version & 1); }
  void set_served(uint32_t version, bool on) {
    if (version < 15) versions_ = on ? versions_ | (1u << version) : versions_ & ~(1u << version);
  }
  uint32_t served_versions() const { return versions_; }

 protected:
  // Rewrites the reply's accept status as program mismatch with the supported range.
  static int ProgramMismatch(O_Stream& out, const CallData& call, uint32_t low, uint32_t high);

 private:
  const uint32_t program_;
  uint32_t versions_ = 0;  // bit n: version n is served
  bool trace_ = false;
};

// The programs one server answers for, by program number - 100000.
struct ProgramTable {
  std::array<CRPCProg*, kProgramSlots> slots{};
  void add(CRPCProg* prog) {
    if (prog && prog->program() >= kProgramBase && prog->program() - kProgramBase < kProgramSlots)
      slots[prog->program() - kProgramBase] = prog;
  }
  CRPCProg* find(uint32_t program) const {
    if (program < kProgramBase || program - kProgramBase >= kProgramSlots) return nullptr;
    return slots[program - kProgramBase];
  }
};

struct CallHeader {
  uint32_t xid = 0;
  uint32_t message_type = 0;
  uint32_t rpc_version = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
};

enum class HeaderStatus {
  kOk,
  kNoXid,        // not even a transaction id: nothing can be answered
  kNotCall,      // a reply or something else: dropped, never answered
  kRpcMismatch,  // RPC version other than 2: denied with RPC_MISMATCH 2..2
  kGarbage,      // the header breaks off or a credential is too long: GARBAGE_ARGS
};

// Reads the call header up to and including the verifier. Never throws.
HeaderStatus decode_call_header(I_Stream& in, CallHeader* header);

// Decodes one call (a datagram, or a record without its marks) and writes the whole reply to
// out. Returns false when nothing is to be sent. A reply that does not fit out is rewritten
// as SYSTEM_ERR.
bool process_rpc_call(const ProgramTable& programs, std::span<const uint8_t> call, O_Stream& out,
                      const std::string& client, int transport);

// Work a procedure leaves for after its reply has gone out: a TCP session runs it on the same
// thread before it reads the next call (while the client reads the reply); the next call drops
// what the last one left unrun.
void defer_after_reply(std::function<void()> work);
void run_after_reply();

// Record marking (RFC 5531 section 11): each fragment starts with a 4-byte mark, the top bit
// set on the last fragment, the other 31 bits the fragment's length.
inline constexpr uint32_t kLastFragment = 0x80000000u;
inline constexpr size_t kRecordNeedMore = 0;
inline constexpr size_t kRecordBad = SIZE_MAX;
// The length of the record that starts at seen[0], marks included, once the marks seen tell
// it; kRecordNeedMore before; kRecordBad when its fragments would take it past cap bytes.
size_t rpc_record_length(std::span<const uint8_t> seen, size_t cap);
// The record's payload without its marks: the one fragment's bytes as they lie, or the
// fragments joined in storage. False when the marks do not cover the bytes exactly.
bool join_fragments(std::span<const uint8_t> record, std::vector<uint8_t>& storage,
                    std::span<const uint8_t>* payload);

}  // namespace quilo::nfs
