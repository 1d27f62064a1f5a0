// Calls built as a client builds them and run through the dispatcher, replies read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace quilo::nfs::test {

// XDR argument bytes, written as a client writes them.
class Args {
 public:
  // Writes big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
  Args& u32(uint32_t v) { return put({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
  // High word first, so 0x1122334455667788 lands as 11 22 33 44 55 66 77 88.
  Args& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  // A length word, then the bytes zero-padded to a multiple of four: five bytes take 4 + 5 + 3 =
  // 12.
  Args& opaque(const std::vector<uint8_t>& d) {
    u32(uint32_t(d.size()));
    return fixed(d);
  }
  Args& fixed(const std::vector<uint8_t>& d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    bytes_.resize(bytes_.size() + xdr_pad(d.size()), 0);
    return *this;
  }
  Args& string(const std::string& s) { return opaque(std::vector<uint8_t>(s.begin(), s.end())); }
  Args& put(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Lays out a 40-byte call header: xid at offset 0, message type 0 (CALL) at 4, RPC version 2 at 8,
// program at 12, version at 16, procedure at 20, then credential and verifier each as flavor 0
// with length 0 (AUTH_NONE) at 24 to 39. Tests patch single bytes at these offsets.
inline std::vector<uint8_t> call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                       const Args& args = Args()) {
  Args a;
  a.u32(xid).u32(0).u32(2).u32(prog).u32(vers).u32(proc).u32(0).u32(0).u32(0).u32(0);
  std::vector<uint8_t> out = a.bytes();
  out.insert(out.end(), args.bytes().begin(), args.bytes().end());
  return out;
}

// A stream over a reply's results that keeps the reply's bytes alive.
class ResultStream : public I_Stream {
 public:
  // The span is taken over *bytes before the pointer moves into keep_. Moving the shared_ptr
  // leaves the vector where it is, so the span stays valid as long as the stream lives.
  ResultStream(std::shared_ptr<const std::vector<uint8_t>> bytes, size_t offset)
      : I_Stream(std::span<const uint8_t>(*bytes).subspan(offset)), keep_(std::move(bytes)) {}

 private:
  std::shared_ptr<const std::vector<uint8_t>> keep_;
};

struct Reply {
  bool sent = false;
  std::vector<uint8_t> bytes;
  uint32_t xid = 0, reply_stat = 0, accept_stat = 0;
  size_t results = 0;  // offset of the results
  ResultStream results_stream() const {
    return ResultStream(std::make_shared<const std::vector<uint8_t>>(bytes), results);
  }
};

// Keeps only the bytes the dispatcher wrote, reads the xid, skips the message type and reads
// reply_stat. For an accepted reply (reply_stat 0) it also skips the verifier flavor and body to
// reach accept_stat, and results marks where the procedure's results begin. With no reply, or one
// under 12 bytes, every parsed field stays 0.
inline Reply run_call(const ProgramTable& table, const std::vector<uint8_t>& call,
                      int transport = kTransportTcp) {
  Reply r;
  std::vector<uint8_t> buf(kOutputBufferSize);
  O_Stream out(buf);
  r.sent = process_rpc_call(table, call, out, "127.0.0.1", transport);
  r.bytes.assign(buf.begin(), buf.begin() + long(out.pos()));
  if (!r.sent || r.bytes.size() < 12) return r;
  I_Stream in(r.bytes);
  r.xid = in.u32();
  in.u32();
  r.reply_stat = in.u32();
  if (r.reply_stat == 0) {
    in.u32();
    in.opaque(400);
    r.accept_stat = in.u32();
  }
  r.results = in.pos();
  return r;
}

}  // namespace quilo::nfs::test
