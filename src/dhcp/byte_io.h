// Bounds-checked byte access for DHCP messages: every read and write checks the span first,
// so a short or hostile datagram can never move us outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quilo::dhcp {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  size_t size() const { return data_.size(); }
  bool has(size_t pos, size_t n) const { return pos <= data_.size() && n <= data_.size() - pos; }
  // Out-of-range reads give 0: callers check has() where the difference matters.
  uint8_t u8(size_t pos) const { return has(pos, 1) ? data_[pos] : 0; }
  uint16_t be16(size_t pos) const {
    return has(pos, 2) ? static_cast<uint16_t>((data_[pos] << 8) | data_[pos + 1]) : 0;
  }
  uint32_t be32(size_t pos) const {
    if (!has(pos, 4)) return 0;
    return (uint32_t{data_[pos]} << 24) | (uint32_t{data_[pos + 1]} << 16) |
           (uint32_t{data_[pos + 2]} << 8) | data_[pos + 3];
  }
  // Four bytes as they lie (an address kept in network order).
  uint32_t raw32(size_t pos) const {
    uint32_t v = 0;
    if (has(pos, 4)) std::memcpy(&v, data_.data() + pos, 4);
    return v;
  }
  bool copy(size_t pos, void* out, size_t n) const {
    if (!has(pos, n)) return false;
    std::memcpy(out, data_.data() + pos, n);
    return true;
  }
  std::span<const uint8_t> sub(size_t pos, size_t n) const {
    return has(pos, n) ? data_.subspan(pos, n) : std::span<const uint8_t>{};
  }

 private:
  std::span<const uint8_t> data_;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {}
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  size_t room() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  bool fits(size_t n) const { return n <= room(); }
  // Each put returns false and writes nothing when it would not fit.
  bool u8(uint8_t v) { return bytes(&v, 1); }
  bool be16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(b, 2);
  }
  bool be32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(b, 4);
  }
  bool raw32(uint32_t v) { return bytes(&v, 4); }
  bool bytes(const void* p, size_t n) {
    if (!fits(n)) return false;
    if (n) std::memcpy(data_.data() + pos_, p, n);
    pos_ += n;
    return true;
  }
  bool fill(uint8_t v, size_t n) {
    if (!fits(n)) return false;
    std::memset(data_.data() + pos_, v, n);
    pos_ += n;
    return true;
  }
  // Writes at an absolute position without moving the cursor.
  bool put_at(size_t pos, const void* p, size_t n) {
    if (pos > data_.size() || n > data_.size() - pos) return false;
    if (n) std::memcpy(data_.data() + pos, p, n);
    return true;
  }

 private:
  std::span<uint8_t> data_;
  size_t pos_;
};

}  // namespace quilo::dhcp
