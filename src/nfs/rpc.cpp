/*
 * Decodes an RPC call header, hands the rest of the call to the registered program, writes the
 * reply header around its results, and frames and unframes TCP records. process_rpc_call writes an
 * accepted SUCCESS header before dispatch and keeps the position of the accept status. A later
 * failure (procedure unavailable, garbage arguments, an exception, a reply too large) then
 * truncates back to that position and writes a new status with no results. Each call also clears
 * the work the previous call on this thread deferred.
 */
#include "nfs/rpc.h"

#include <exception>

namespace quilo::nfs {

namespace {

constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kRpcMismatch = 0;
constexpr uint32_t kAuthNone = 0;

// The accepted-reply header; returns the position of the accept status.
size_t write_accepted_header(O_Stream& out, uint32_t xid, uint32_t status) {
  out.u32(xid);
  out.u32(kMsgReply);
  out.u32(kMsgAccepted);
  out.u32(kAuthNone);  // verifier: AUTH_NONE, no body
  out.u32(0);
  // Results follow the status word, so truncating to this position and writing a new status drops
  // them.
  const size_t pos = out.pos();
  out.u32(status);
  return pos;
}

}  // namespace

int CRPCProg::ProgramMismatch(O_Stream& out, const CallData& call, uint32_t low, uint32_t high) {
  // Drops whatever Process already wrote after the status; low and high become the mismatch range.
  out.truncate(call.accept_status_pos);
  out.u32(kProgMismatch);
  out.u32(low);
  out.u32(high);
  return kProcessReplyComplete;
}

HeaderStatus decode_call_header(I_Stream& in, CallHeader* h) {
  try {
    // Read in its own try block so the caller can tell whether an xid exists to answer with.
    h->xid = in.u32();
  } catch (const XdrError&) {
    return HeaderStatus::kNoXid;
  }
  try {
    h->message_type = in.u32();
    // Checked before anything else is read, so a reply that arrives at the server port is dropped
    // unanswered.
    if (h->message_type != kMsgCall) return HeaderStatus::kNotCall;
    h->rpc_version = in.u32();
    if (h->rpc_version != 2) return HeaderStatus::kRpcMismatch;
    h->program = in.u32();
    h->version = in.u32();
    h->procedure = in.u32();
    in.u32();                  // credential flavor (no authentication: not looked at)
    // A body over kMaxAuthBytes throws, which ends as kGarbage.
    in.opaque(kMaxAuthBytes);  // credential body
    in.u32();                  // verifier flavor
    in.opaque(kMaxAuthBytes);  // verifier body
  } catch (const XdrError&) {
    return HeaderStatus::kGarbage;
  }
  return HeaderStatus::kOk;
}

namespace {
thread_local std::function<void()> t_after_reply;
}  // namespace

// Only one piece of work is kept per thread; a second call replaces the first.
void defer_after_reply(std::function<void()> work) { t_after_reply = std::move(work); }

void run_after_reply() {
  // Taken out and cleared before it runs, so each deferred piece runs at most once.
  std::function<void()> work = std::move(t_after_reply);
  t_after_reply = nullptr;
  if (work) work();
}

bool process_rpc_call(const ProgramTable& programs, std::span<const uint8_t> call, O_Stream& out,
                      const std::string& client, int transport) {
  // Drops work left by a call whose reply was not followed by run_after_reply, such as a UDP call.
  t_after_reply = nullptr;
  I_Stream in(call);
  CallHeader h;
  switch (decode_call_header(in, &h)) {
    case HeaderStatus::kNoXid:
    case HeaderStatus::kNotCall:
      return false;
    case HeaderStatus::kRpcMismatch:
      // Denied with RPC_MISMATCH, giving 2 as both the lowest and the highest version.
      out.u32(h.xid);
      out.u32(kMsgReply);
      out.u32(kMsgDenied);
      out.u32(kRpcMismatch);
      out.u32(2);
      out.u32(2);
      return out.ok();
    case HeaderStatus::kGarbage:
      write_accepted_header(out, h.xid, kGarbageArgs);
      return out.ok();
    case HeaderStatus::kOk:
      break;
  }
  // A program outside 100000..100014, or one never added, answers PROG_UNAVAIL.
  CRPCProg* prog = programs.find(h.program);
  if (!prog) {
    write_accepted_header(out, h.xid, kProgUnavail);
    return out.ok();
  }
  CallData data;
  data.version = h.version;
  data.procedure = h.procedure;
  data.client = client;
  data.transport = transport;
  data.accept_status_pos = write_accepted_header(out, h.xid, kSuccess);
  int result;
  try {
    result = prog->Process(in, out, data);
  } catch (const XdrError&) {
    // Short or invalid arguments become GARBAGE_ARGS below, with any partial results cut off.
    result = kProcessGarbage;
  } catch (const std::exception&) {
    // Any other exception answers SYSTEM_ERR at once.
    out.truncate(data.accept_status_pos);
    out.u32(kSystemErr);
    return out.ok();
  }
  // kProcessOk and kProcessReplyComplete leave the reply as the program wrote it.
  if (result == kProcessUnavailable || result == kProcessGarbage) {
    out.truncate(data.accept_status_pos);
    out.u32(result == kProcessUnavailable ? kProcUnavail : kGarbageArgs);
  }
  if (!out.ok()) {
    // The results did not fit: SYSTEM_ERR rather than a cut reply.
    out.truncate(data.accept_status_pos);
    out.u32(kSystemErr);
  }
  return out.ok();
}

size_t rpc_record_length(std::span<const uint8_t> seen, size_t cap) {
  size_t pos = 0;
  for (;;) {
    // Each pass reads one mark, walking the fragments until the last one or until the bytes seen
    // run out.
    if (seen.size() - pos < 4) return kRecordNeedMore;
    const uint32_t mark = uint32_t(seen[pos]) << 24 | uint32_t(seen[pos + 1]) << 16 |
                          uint32_t(seen[pos + 2]) << 8 | seen[pos + 3];
    const size_t length = mark & ~kLastFragment;
    // pos + 4 + length > cap is tested as pos + 4 > cap - length, which cannot wrap once length <=
    // cap. With cap 843776, a first mark of length 843773 gives 4 > 3 and is bad.
    if (length > cap || pos + 4 > cap - length) return kRecordBad;
    const size_t end = pos + 4 + length;
    // The last mark alone gives the record's end, so the end is returned before the fragment's
    // bytes have arrived.
    if (mark & kLastFragment) return end;
    // An earlier fragment must be seen whole before the next mark can be read.
    if (end > seen.size()) return kRecordNeedMore;
    pos = end;
  }
}

bool join_fragments(std::span<const uint8_t> record, std::vector<uint8_t>& storage,
                    std::span<const uint8_t>* payload) {
  storage.clear();
  size_t pos = 0;
  while (pos < record.size()) {
    if (record.size() - pos < 4) return false;
    const uint32_t mark = uint32_t(record[pos]) << 24 | uint32_t(record[pos + 1]) << 16 |
                          uint32_t(record[pos + 2]) << 8 | record[pos + 3];
    const size_t length = mark & ~kLastFragment;
    // A fragment that runs past the record makes the record invalid.
    if (length > record.size() - pos - 4) return false;
    const bool last = (mark & kLastFragment) != 0;
    // Only a single fragment covering the whole record lets the payload point into record; storage
    // stays empty then.
    if (last && pos == 0 && length == record.size() - 4) {
      *payload = record.subspan(4);  // the usual case: one fragment, no copy
      return true;
    }
    storage.insert(storage.end(), record.begin() + long(pos + 4), record.begin() + long(pos + 4 + length));
    pos += 4 + length;
    if (last) {
      // Bytes left after the last fragment are refused.
      if (pos != record.size()) return false;
      *payload = std::span<const uint8_t>(storage);
      return true;
    }
  }
  return false;  // no last fragment
}

}  // namespace quilo::nfs
