// Bounds-checked access to datagram bytes for the DNS, SNTP and SYSLOG services. Every read
// and write checks its range first; a failed access reports false and touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quilo {

// A read-only view over size bytes at data; it neither copies nor owns them, so they must outlive
// the reader. Multi-byte reads are big-endian, as the wire formats carry them.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  // The check is written as a subtraction so that a huge offset or count cannot wrap around. With
  // size 10, offset 8 and count 4, the test 4 <= 2 fails, whereas offset + count could overflow
  // and pass. A count of 0 succeeds at any offset up to size.
  bool has(size_t offset, size_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  bool u8(size_t offset, uint8_t& out) const {
    if (!has(offset, 1)) return false;
    out = data_[offset];
    return true;
  }
  bool be16(size_t offset, uint16_t& out) const {
    if (!has(offset, 2)) return false;
    out = static_cast<uint16_t>((data_[offset] << 8) | data_[offset + 1]);
    return true;
  }
  bool be32(size_t offset, uint32_t& out) const {
    if (!has(offset, 4)) return false;
    out = (uint32_t{data_[offset]} << 24) | (uint32_t{data_[offset + 1]} << 16) |
          (uint32_t{data_[offset + 2]} << 8) | uint32_t{data_[offset + 3]};
    return true;
  }
  bool copy(size_t offset, void* out, size_t count) const {
    if (!has(offset, count)) return false;
    // A zero-length copy skips memcpy, so out may then be null.
    if (count != 0) std::memcpy(out, data_ + offset, count);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The writable counterpart, over a caller-owned buffer of capacity bytes; writes are big-endian
// and never grow the buffer.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  bool fits(size_t offset, size_t count) const {
    return offset <= capacity_ && count <= capacity_ - offset;
  }
  bool u8(size_t offset, uint8_t v) {
    if (!fits(offset, 1)) return false;
    data_[offset] = v;
    return true;
  }
  bool be16(size_t offset, uint16_t v) {
    if (!fits(offset, 2)) return false;
    data_[offset] = static_cast<uint8_t>(v >> 8);
    data_[offset + 1] = static_cast<uint8_t>(v);
    return true;
  }
  bool be32(size_t offset, uint32_t v) {
    if (!fits(offset, 4)) return false;
    for (int i = 0; i < 4; ++i) data_[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return true;
  }
  bool copy(size_t offset, const void* in, size_t count) {
    if (!fits(offset, count)) return false;
    // memmove is used rather than memcpy because the source may overlap the destination buffer.
    if (count != 0) std::memmove(data_ + offset, in, count);
    return true;
  }

 private:
  uint8_t* data_;
  size_t capacity_;
};

}  // namespace quilo
