/*
 * Packs a client address, resource and status into a fixed 676-byte record. The three fields (16,
 * 260 and 400 bytes) sit back to back at offsets 0, 16 and 276 and fill it exactly. Each text is
 * cut to its field less one byte, and the zeroed record supplies the NUL after it.
 */
#include "http/http_record.h"

namespace quilo {

namespace {
// Writes NUL-terminated text fields into a fixed buffer, never past its end.
class FieldWriter {
 public:
  explicit FieldWriter(std::array<uint8_t, kHttpRecordSize>& buf) : buf_(buf) {}
  void text(std::string_view s, size_t field) {
    // A field that would pass the buffer's end, or has zero width, is skipped without moving pos_.
    if (pos_ + field > buf_.size() || field == 0) return;
    // At most field - 1 bytes are copied, so a 20-character address in the 16-byte field keeps 15
    // characters and its final byte stays 0.
    size_t n = s.size() < field - 1 ? s.size() : field - 1;
    for (size_t i = 0; i < n; ++i) buf_[pos_ + i] = static_cast<uint8_t>(s[i]);
    // Advances by the whole field width even for short text, so every field starts at a fixed
    // offset.
    pos_ += field;
  }

 private:
  std::array<uint8_t, kHttpRecordSize>& buf_;
  size_t pos_ = 0;
};
}  // namespace

std::array<uint8_t, kHttpRecordSize> http_console_record(std::string_view client,
                                                         std::string_view resource,
                                                         std::string_view status) {
  // The {} zero-fills the record, which is what NUL-terminates every field and pads the unused
  // bytes.
  std::array<uint8_t, kHttpRecordSize> rec{};
  FieldWriter w(rec);
  w.text(client, kHttpRecordAddress);
  w.text(resource, kHttpRecordResource);
  w.text(status, kHttpRecordStatus);
  return rec;
}

}  // namespace quilo
