/*
 * Parses RIS network-card queries, builds the positive and negative answers, finds a driver record
 * in an asset file and formats the console record. The functions keep no state. parse_ncq yields
 * the vendor, device, compare length and OriSrc that ori_src_matches, find_driver_record and
 * build_ncr take as plain arguments. Every integer is read and written little-endian through
 * ByteReader and ByteWriter.
 */
#include "binl/ncq_message.h"

#include <cstring>

#include "binl/asset_file.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Name, type ("2" text, "1" number), value; then the closing NUL.
constexpr char kParameterBlock[] =
    "Description\0" "2\0" "Ris NIC Card\0"
    "Characteristics\0" "1\0" "132\0"
    "BusType\0" "1\0" "5\0";
static_assert(sizeof kParameterBlock == kNcrParameterBlockSize);  // the literal's own NUL closes it

// Nine 32-bit header fields written by build_ncr, so the device id text starts at byte 36.
constexpr size_t kNcrFixedSize = 36;
// Record length, vendor, device, subsystem and the two NULs of empty texts.
constexpr size_t kMinRecordSize = 12;

void put_wide(ByteWriter& w, std::string_view s) {
  // The uint8_t cast widens bytes 0x80 to 0xFF to U+0080 to U+00FF instead of sign-extending them.
  for (char c : s) w.u16le(static_cast<uint8_t>(c));
  w.u16le(0);
}

}  // namespace

BinlMessageKind binl_message_kind(std::span<const uint8_t> datagram) {
  const auto sig = ByteReader(datagram).u32le_at(0);
  // Under four bytes no signature can be read, so the datagram counts as kOther.
  if (!sig) return BinlMessageKind::kOther;
  if (*sig == kNcqSignature) return BinlMessageKind::kNcq;
  if (*sig == kNcrSignature) return BinlMessageKind::kNcr;
  return BinlMessageKind::kOther;
}

NcqStatus parse_ncq(std::span<const uint8_t> datagram, NcqRequest* request) {
  if (binl_message_kind(datagram) != BinlMessageKind::kNcq) return NcqStatus::kNotNcq;
  // The length cap is checked before the minimum, so an oversized query is never parsed.
  if (datagram.size() > kNcqMaxLength) return NcqStatus::kTooLong;
  ByteReader r(datagram);
  // At least 54 bytes, which covers the fields at 36, 38 and 52; OriSrc may then be empty.
  if (!r.has_at(0, kNcqOffOriSrc)) return NcqStatus::kTooShort;
  NcqRequest q;
  q.vendor = *r.u16le_at(kNcqOffVendor);
  q.device = *r.u16le_at(kNcqOffDevice);
  q.compare_length = *r.u16le_at(kNcqOffCompareLength);
  const auto tail = datagram.subspan(kNcqOffOriSrc);
  const void* nul = tail.empty() ? nullptr : std::memchr(tail.data(), 0, tail.size());
  // Without a NUL, OriSrc takes the rest of the datagram.
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - tail.data()) : tail.size();
  q.ori_src.assign(reinterpret_cast<const char*>(tail.data()), n);
  *request = std::move(q);
  return NcqStatus::kOk;
}

std::vector<uint8_t> build_ncr(uint16_t vendor, uint16_t device, std::string_view driver_file,
                               std::string_view service) {
  const std::string device_id = strprintf("PCI\\VEN_%04X&DEV_%04X", vendor, device);
  // Each text takes two bytes per character plus a two-byte NUL. Vendor 0x1234 and device 0x5678
  // give the 21-character "PCI\VEN_1234&DEV_5678", so off_driver is 36 + 44 = 80. A 9-character
  // driver file then gives off_service 100, a 6-character service gives off_params 114, and total
  // is 114 + 62 + 2 = 178.
  const size_t off_driver = kNcrFixedSize + 2 * (device_id.size() + 1);
  const size_t off_service = off_driver + 2 * (driver_file.size() + 1);
  const size_t off_params = off_service + 2 * (service.size() + 1);
  const size_t total = off_params + kNcrParameterBlockSize + 2;
  std::vector<uint8_t> out(total);
  ByteWriter w(out);
  w.u32le(kNcrSignature);
  w.u32le(static_cast<uint32_t>(total));
  // The header order is signature, total, status 0, the value 2, the three text offsets, the block
  // size and its offset.
  w.u32le(0);
  w.u32le(2);
  w.u32le(static_cast<uint32_t>(kNcrFixedSize));
  w.u32le(static_cast<uint32_t>(off_driver));
  w.u32le(static_cast<uint32_t>(off_service));
  w.u32le(static_cast<uint32_t>(kNcrParameterBlockSize));
  w.u32le(static_cast<uint32_t>(off_params));
  put_wide(w, device_id);
  put_wide(w, driver_file);
  put_wide(w, service);
  w.bytes(kParameterBlock, kNcrParameterBlockSize);
  // Two zero bytes follow the parameter block and end the message.
  w.zeros(2);
  return out;
}

std::array<uint8_t, kNcrNegativeSize> build_negative_ncr() {
  std::array<uint8_t, kNcrNegativeSize> out{};
  ByteWriter w(out);
  w.u32le(kNcrSignature);
  // The length field 4, then the not-found status: exactly the 12 bytes of the array.
  w.u32le(4);
  w.u32le(kNcrStatusNotFound);
  return out;
}

bool ori_src_matches(std::string_view key, std::string_view ori_src, size_t compare_length) {
  // Characters past either text's end read as NUL, so "abc" and "abd" match for length 2 but not
  // 3, and length 0 always matches.
  for (size_t i = 0; i < compare_length; ++i) {
    const char a = i < key.size() ? key[i] : '\0';
    const char b = i < ori_src.size() ? ori_src[i] : '\0';
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

std::optional<DriverRecord> find_driver_record(std::span<const uint8_t> image, uint16_t vendor,
                                               uint16_t device, const KeepGoing& keep_going) {
  const auto header = parse_asset_header(image);
  if (!header) return std::nullopt;
  ByteReader file(image);
  size_t pos = header->first_record;
  for (uint32_t i = 0; i < header->driver_count; ++i) {
    // An empty keep_going never stops the walk.
    if (keep_going && !keep_going()) return std::nullopt;
    const auto length = file.u16le_at(pos);
    // A record shorter than 12 bytes, or one running past the file, ends the walk with no result.
    if (!length || *length < kMinRecordSize || !file.has_at(pos, *length)) return std::nullopt;
    ByteReader rec(file.sub(pos, *length));
    // pos moves on before the fields are read, so a non-matching record is skipped by its own
    // length.
    pos += *length;
    // Skips the length field already read.
    rec.skip(2);
    DriverRecord d;
    d.vendor = rec.u16le();
    d.device = rec.u16le();
    d.subsystem = rec.u32le();
    const std::string_view service = rec.cstring();
    const std::string_view driver = rec.cstring();
    // A record whose texts overrun it ends the walk, as parse_driver_records ends it.
    if (!rec.ok()) return std::nullopt;
    if (d.vendor != vendor || d.device != device) continue;
    d.service = service;
    d.driver_file = driver;
    return d;
  }
  return std::nullopt;
}

std::array<uint8_t, kBinlConsoleRecordSize> binl_console_record(std::string_view address,
                                                                std::string_view tag,
                                                                std::string_view text) {
  // Zero-filled, so each field shorter than its width ends NUL-padded.
  std::array<uint8_t, kBinlConsoleRecordSize> rec{};
  ByteWriter w(rec);
  w.fixed_text(address, 16);
  w.fixed_text(tag, 40);
  w.fixed_text(text, 500);
  return rec;
}

}  // namespace quilo::binl
