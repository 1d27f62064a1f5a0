// Bounds-checked byte access for every wire record and datagram: one reader and one writer,
// big- and little-endian, over a span. A cursor read that does not fit fails the reader (ok()
// turns false, the value is 0) and every later read fails too, so a parser may read a whole
// record and check ok() once. Positional reads (the *_at forms) never move the cursor and give
// nullopt past the end. Nothing here ever reads or writes outside the span.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace quilo {

// Records that travel as they lie in memory (packed structs) are little-endian on the wire.
// A header that sends such a record includes this one and so refuses a big-endian host.
static_assert(std::endian::native == std::endian::little,
              "packed wire records are sent as they lie in memory: a little-endian host is required");

namespace bytes_detail {
template <typename T>
T load(const uint8_t* p, bool big) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
    v = static_cast<T>(v | (static_cast<T>(p[i]) << shift));
  }
  return v;
}
template <typename T>
void store(uint8_t* p, T v, bool big) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}
}  // namespace bytes_detail

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : b_(bytes) {}
  ByteReader(const void* data, size_t size)
      : b_(static_cast<const uint8_t*>(data), data ? size : 0) {}

  bool ok() const { return ok_; }
  size_t size() const { return b_.size(); }
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  // True when n more bytes can be read at the cursor.
  bool has(size_t n) const { return ok_ && n <= remaining(); }
  // True when [pos, pos + n) lies inside the bytes.
  bool has_at(size_t pos, size_t n) const { return pos <= b_.size() && n <= b_.size() - pos; }

  // Moves the cursor; a position past the end fails the reader.
  bool seek(size_t pos) {
    if (!ok_ || pos > b_.size()) return fail();
    pos_ = pos;
    return true;
  }
  bool skip(size_t n) { return need(n) ? (pos_ += n, true) : false; }

  uint8_t u8() { return get<uint8_t>(false); }
  uint16_t u16be() { return get<uint16_t>(true); }
  uint16_t u16le() { return get<uint16_t>(false); }
  uint32_t u32be() { return get<uint32_t>(true); }
  uint32_t u32le() { return get<uint32_t>(false); }
  uint64_t u64be() { return get<uint64_t>(true); }
  uint64_t u64le() { return get<uint64_t>(false); }
  // Four bytes as they lie (an IPv4 address kept in network order).
  uint32_t raw32() {
    uint32_t v = 0;
    copy(&v, 4);
    return v;
  }
  bool copy(void* out, size_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // The next n bytes as a span (empty, and the reader failed, when they are not there).
  std::span<const uint8_t> take(size_t n) {
    if (!need(n)) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A NUL-terminated string; fails when no NUL lies within the bytes. The NUL is consumed.
  std::string_view cstring() {
    if (!ok_) return {};
    const void* nul = remaining() ? std::memchr(b_.data() + pos_, 0, remaining()) : nullptr;
    if (!nul) {
      fail();
      return {};
    }
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (b_.data() + pos_));
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n + 1;
    return s;
  }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

  // Positional reads: the cursor and ok() stay as they are.
  std::optional<uint8_t> u8_at(size_t pos) const { return get_at<uint8_t>(pos, false); }
  std::optional<uint16_t> u16be_at(size_t pos) const { return get_at<uint16_t>(pos, true); }
  std::optional<uint16_t> u16le_at(size_t pos) const { return get_at<uint16_t>(pos, false); }
  std::optional<uint32_t> u32be_at(size_t pos) const { return get_at<uint32_t>(pos, true); }
  std::optional<uint32_t> u32le_at(size_t pos) const { return get_at<uint32_t>(pos, false); }
  std::optional<uint64_t> u64le_at(size_t pos) const { return get_at<uint64_t>(pos, false); }
  std::optional<uint32_t> raw32_at(size_t pos) const {
    uint32_t v = 0;
    if (!copy_at(pos, &v, 4)) return std::nullopt;
    return v;
  }
  bool copy_at(size_t pos, void* out, size_t n) const {
    if (!has_at(pos, n)) return false;
    if (n) std::memcpy(out, b_.data() + pos, n);
    return true;
  }
  // [pos, pos + n), or an empty span when it does not lie inside the bytes.
  std::span<const uint8_t> sub(size_t pos, size_t n) const {
    return has_at(pos, n) ? b_.subspan(pos, n) : std::span<const uint8_t>{};
  }
  std::span<const uint8_t> bytes() const { return b_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  bool need(size_t n) { return has(n) ? true : fail(); }
  template <typename T>
  T get(bool big) {
    if (!need(sizeof(T))) return 0;
    T v = bytes_detail::load<T>(b_.data() + pos_, big);
    pos_ += sizeof(T);
    return v;
  }
  template <typename T>
  std::optional<T> get_at(size_t pos, bool big) const {
    if (!has_at(pos, sizeof(T))) return std::nullopt;
    return bytes_detail::load<T>(b_.data() + pos, big);
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into a fixed buffer. A write that does not fit writes nothing, returns false and
// fails the writer (ok() false); later writes fail too.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> buf, size_t pos = 0)
      : b_(buf), pos_(pos <= buf.size() ? pos : buf.size()), ok_(pos <= buf.size()) {}
  ByteWriter(void* data, size_t capacity, size_t pos = 0)
      : ByteWriter(std::span<uint8_t>(static_cast<uint8_t*>(data), data ? capacity : 0), pos) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t size() const { return pos_; }  // bytes written from the start of the buffer
  size_t capacity() const { return b_.size(); }
  size_t room() const { return b_.size() - pos_; }
  bool fits(size_t n) const { return ok_ && n <= room(); }
  bool seek(size_t pos) {
    if (!ok_ || pos > b_.size()) return fail();
    pos_ = pos;
    return true;
  }
  std::span<const uint8_t> written() const { return b_.first(pos_); }

  bool u8(uint8_t v) { return put<uint8_t>(v, false); }
  bool u16be(uint16_t v) { return put<uint16_t>(v, true); }
  bool u16le(uint16_t v) { return put<uint16_t>(v, false); }
  bool u32be(uint32_t v) { return put<uint32_t>(v, true); }
  bool u32le(uint32_t v) { return put<uint32_t>(v, false); }
  bool u64be(uint64_t v) { return put<uint64_t>(v, true); }
  bool u64le(uint64_t v) { return put<uint64_t>(v, false); }
  bool raw32(uint32_t v) { return bytes(&v, 4); }
  bool bytes(const void* p, size_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(b_.data() + pos_, p, n);
    pos_ += n;
    return true;
  }
  bool bytes(std::span<const uint8_t> s) { return bytes(s.data(), s.size()); }
  bool fill(uint8_t v, size_t n) {
    if (!need(n)) return false;
    if (n) std::memset(b_.data() + pos_, v, n);
    pos_ += n;
    return true;
  }
  bool zeros(size_t n) { return fill(0, n); }
  // The text and its NUL.
  bool cstring(std::string_view s) {
    if (!need(s.size() + 1)) return false;
    bytes(s.data(), s.size());
    return u8(0);
  }
  // The text cut to field - 1 characters, NUL-padded to field bytes (field > 0).
  bool fixed_text(std::string_view s, size_t field) {
    if (field == 0 || !need(field)) return field == 0;
    const size_t n = s.size() < field ? s.size() : field - 1;
    bytes(s.data(), n);
    return zeros(field - n);
  }

  // Writes at an absolute position without moving the cursor (patching a length field).
  bool bytes_at(size_t pos, const void* p, size_t n) {
    if (!ok_ || pos > b_.size() || n > b_.size() - pos) return fail();
    if (n) std::memcpy(b_.data() + pos, p, n);
    return true;
  }
  bool u8_at(size_t pos, uint8_t v) { return bytes_at(pos, &v, 1); }
  bool raw32_at(size_t pos, uint32_t v) { return bytes_at(pos, &v, 4); }
  bool u16be_at(size_t pos, uint16_t v) { return put_at<uint16_t>(pos, v, true); }
  bool u16le_at(size_t pos, uint16_t v) { return put_at<uint16_t>(pos, v, false); }
  bool u32be_at(size_t pos, uint32_t v) { return put_at<uint32_t>(pos, v, true); }
  bool u32le_at(size_t pos, uint32_t v) { return put_at<uint32_t>(pos, v, false); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  bool need(size_t n) { return fits(n) ? true : fail(); }
  template <typename T>
  bool put(T v, bool big) {
    if (!need(sizeof(T))) return false;
    bytes_detail::store<T>(b_.data() + pos_, v, big);
    pos_ += sizeof(T);
    return true;
  }
  template <typename T>
  bool put_at(size_t pos, T v, bool big) {
    uint8_t tmp[sizeof(T)];
    bytes_detail::store<T>(tmp, v, big);
    return bytes_at(pos, tmp, sizeof(T));
  }

  std::span<uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quilo
