/*
 * Reads and writes XDR primitives over the byte reader and writer. Each read checks the reader
 * after taking its bytes and throws XdrError when they ran short. Writes throw nothing: they leave
 * a short buffer to the writer's own failure state, which the caller reads through ok().
 */
#include "nfs/xdr.h"

namespace quilo::nfs {

uint32_t I_Stream::u32() {
  const uint32_t v = r_.u32be();
  if (!r_.ok()) throw XdrError("short integer");
  return v;
}

uint64_t I_Stream::u64() {
  const uint64_t v = r_.u64be();
  if (!r_.ok()) throw XdrError("short hyper");
  return v;
}

bool I_Stream::boolean() {
  const uint32_t v = u32();
  // Only 0 and 1 are accepted; 2, for example, throws instead of being read as true.
  if (v > 1) throw XdrError("bad boolean");
  return v == 1;
}

std::span<const uint8_t> I_Stream::fixed(size_t n) {
  // n + padding must lie in the bytes; checked before anything is taken.
  if (n > r_.remaining() || xdr_pad(n) > r_.remaining() - n) throw XdrError("short opaque");
  auto data = r_.take(n);
  r_.skip(xdr_pad(n));
  // A worked case for the check above: with 6 bytes left, n = 5 needs 3 bytes of padding, which is
  // more than the 1 byte left after the data, so it throws.
  if (!r_.ok()) throw XdrError("short opaque");
  return data;
}

std::span<const uint8_t> I_Stream::opaque(size_t max) {
  const uint32_t n = u32();
  // The length limit is checked before fixed(), so an oversized length throws without reading any
  // bytes.
  if (n > max) throw XdrError("opaque too long");
  return fixed(n);
}

std::string_view I_Stream::string(size_t max) {
  auto d = opaque(max);
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

void I_Stream::skip(size_t n) {
  if (!r_.skip(n)) throw XdrError("short skip");
}

void O_Stream::fixed(std::span<const uint8_t> data) {
  w_.bytes(data);
  w_.zeros(xdr_pad(data.size()));
}

void O_Stream::opaque(std::span<const uint8_t> data) {
  w_.u32be(static_cast<uint32_t>(data.size()));
  // The length word holds the unpadded size, and fixed() then adds the padding.
  fixed(data);
}

void O_Stream::string(std::string_view s) {
  opaque({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace quilo::nfs
