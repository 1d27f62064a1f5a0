// Bounds-checked byte access for TFTP packets and console records. Every read checks the
// remaining length first; a failed read leaves ok() false and returns zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quilo::tftp {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : b_(bytes) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  uint16_t u16be() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // A NUL-terminated string; fails when no NUL lies within the bytes.
  std::string_view cstring() {
    if (!ok_) return {};
    const void* nul = std::memchr(b_.data() + pos_, 0, remaining());
    if (!nul) { ok_ = false; return {}; }
    size_t n = static_cast<const uint8_t*>(nul) - (b_.data() + pos_);
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n + 1;
    return s;
  }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_ <= b_.size() ? pos_ : b_.size()); }

 private:
  bool need(size_t n) {
    if (!ok_ || remaining() < n) { ok_ = false; return false; }
    return true;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into a fixed buffer; a write past its end is refused and leaves ok() false.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> buf) : b_(buf) {}
  bool ok() const { return ok_; }
  size_t size() const { return pos_; }
  size_t room() const { return b_.size() - pos_; }
  void u8(uint8_t v) { if (need(1)) b_[pos_++] = v; }
  void u16be(uint16_t v) {
    if (!need(2)) return;
    b_[pos_++] = static_cast<uint8_t>(v >> 8);
    b_[pos_++] = static_cast<uint8_t>(v);
  }
  void u16le(uint16_t v) {
    if (!need(2)) return;
    b_[pos_++] = static_cast<uint8_t>(v);
    b_[pos_++] = static_cast<uint8_t>(v >> 8);
  }
  void u32le(uint32_t v) {
    if (!need(4)) return;
    for (int i = 0; i < 4; ++i) b_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u64le(uint64_t v) {
    if (!need(8)) return;
    for (int i = 0; i < 8; ++i) b_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void bytes(const void* p, size_t n) {
    if (!need(n)) return;
    if (n) std::memcpy(b_.data() + pos_, p, n);
    pos_ += n;
  }
  void zeros(size_t n) {
    if (!need(n)) return;
    std::memset(b_.data() + pos_, 0, n);
    pos_ += n;
  }
  // The text and its NUL.
  void cstring(std::string_view s) {
    if (!need(s.size() + 1)) return;
    bytes(s.data(), s.size());
    u8(0);
  }
  // The text cut to field - 1 characters, NUL-padded to field bytes.
  void fixed_text(std::string_view s, size_t field) {
    if (!need(field)) return;
    size_t n = s.size() < field ? s.size() : field - 1;
    bytes(s.data(), n);
    zeros(field - n);
  }

 private:
  bool need(size_t n) {
    if (!ok_ || room() < n) { ok_ = false; return false; }
    return true;
  }
  std::span<uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quilo::tftp
