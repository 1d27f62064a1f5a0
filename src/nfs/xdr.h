// XDR streams (RFC 4506) over the shared byte reader and writer: 4-byte big-endian integers,
// 8-byte hypers, opaque data and strings as a length and the bytes padded to a multiple of 4.
// I_Stream reads one call's bytes; a read that does not fit, or a length larger than the
// caller allows, throws XdrError, which the RPC dispatcher turns into GARBAGE_ARGS. O_Stream
// writes a reply into a fixed buffer; a write past its end fails the stream, and the dispatcher
// never sends a failed reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace quilo::nfs {

struct XdrError : std::runtime_error {
  explicit XdrError(const char* what) : std::runtime_error(what) {}
};

// Bytes of padding after n bytes of opaque data.
constexpr size_t xdr_pad(size_t n) { return (4 - (n & 3)) & 3; }

class I_Stream {
 public:
  explicit I_Stream(std::span<const uint8_t> bytes) : r_(bytes) {}

  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  bool boolean();  // any value but 0 and 1 is a decoding error
  // Variable-length opaque of at most max bytes; the padding is skipped (and must be there).
  std::span<const uint8_t> opaque(size_t max);
  // Fixed-length opaque of n bytes plus padding.
  std::span<const uint8_t> fixed(size_t n);
  // A string of at most max bytes (the bytes as they are; embedded NULs are the caller's
  // concern).
  std::string_view string(size_t max);
  void skip(size_t n);

  size_t remaining() const { return r_.remaining(); }
  size_t pos() const { return r_.pos(); }
  std::span<const uint8_t> rest() const { return r_.rest(); }

 private:
  ByteReader r_;
};

class O_Stream {
 public:
  explicit O_Stream(std::span<uint8_t> buffer) : buf_(buffer), w_(buffer) {}

  void u32(uint32_t v) { w_.u32be(v); }
  void i32(int32_t v) { w_.u32be(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) { w_.u64be(v); }
  void boolean(bool v) { w_.u32be(v ? 1 : 0); }
  void opaque(std::span<const uint8_t> data);
  void fixed(std::span<const uint8_t> data);
  void string(std::string_view s);
  // n bytes at the write position for the caller to fill (data read straight into the reply);
  // nullptr, and the stream failed, when they do not fit.
  uint8_t* reserve(size_t n) {
    if (!w_.fits(n)) {
      w_.zeros(n);  // fails the writer
      return nullptr;
    }
    uint8_t* p = buf_.data() + w_.pos();
    w_.seek(w_.pos() + n);
    return p;
  }
  // Patches a 32-bit value already written at pos.
  void u32_at(size_t pos, uint32_t v) { w_.u32be_at(pos, v); }

  size_t pos() const { return w_.pos(); }
  // Room left for more bytes.
  size_t room() const { return w_.room(); }
  bool ok() const { return w_.ok(); }
  // Goes back to pos (dropping what followed, and a failure past it); used to rewrite a reply.
  void truncate(size_t pos) { w_ = ByteWriter(buf_, pos < w_.pos() ? pos : w_.pos()); }
  std::span<const uint8_t> written() const { return w_.written(); }

 private:
  std::span<uint8_t> buf_;
  ByteWriter w_;
};

}  // namespace quilo::nfs
