/*
 * Reads and writes the BINL asset file: a fixed 520-byte header of little-endian integers and
 * NUL-padded text fields, followed by either nine tagged STR records or length-prefixed driver
 * records. Builders write into zero-filled buffers, so untouched bytes stay zero. Parsers check
 * the header's size and magic first.
 */
#include "binl/asset_file.h"

#include <cstring>

#include "platform/bytes.h"

namespace quilo::binl {
namespace {

// Takes the text up to the first NUL inside the field, or the whole field when it holds none, so a
// full field without a terminator still parses.
std::string field(const ByteReader& r, size_t off, size_t size) {
  auto s = r.sub(off, size);
  const void* nul = std::memchr(s.data(), 0, s.size());
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - s.data()) : s.size();
  return std::string(reinterpret_cast<const char*>(s.data()), n);
}

void put_field(ByteWriter& w, size_t off, size_t size, const std::string& text) {
  // Keeps at least one zero byte in the field: the 26-byte platform field takes at most 25
  // characters, so a 30-character text is cut to 25.
  const size_t n = text.size() < size ? text.size() : size - 1;
  w.bytes_at(off, text.data(), n);  // the rest of the field stays zero
}

}  // namespace

std::array<uint8_t, kAssetHeaderSize> build_asset_header(const AssetHeader& h) {
  std::array<uint8_t, kAssetHeaderSize> out{};
  ByteWriter w(out.data(), out.size());
  w.bytes_at(kOffMagic, kAssetMagic, sizeof kAssetMagic);
  w.u32le_at(kOffVersion, h.version);
  w.u32le_at(kOffFirstRecord, h.first_record);
  w.u32le_at(kOffDriverCount, h.driver_count);
  w.u32le_at(kOffStamp, h.stamp);
  w.u32le_at(kOffOemDrivers, h.oem_drivers);
  put_field(w, kOffPlatform, kSizePlatform, h.platform);
  put_field(w, kOffName, kSizeName, h.name);
  put_field(w, kOffOsVersion, kSizeOsVersion, h.os_version);
  put_field(w, kOffLocalization, kSizeLocalization, h.localization);
  put_field(w, kOffServicePack, kSizeServicePack, h.service_pack);
  put_field(w, kOffDriverVer, kSizeDriverVer, h.driver_ver);
  put_field(w, kOffComputer, kSizeComputer, h.computer);
  out[kOffFresh] = h.fresh;
  return out;
}

std::optional<AssetHeader> parse_asset_header(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  // After this check every fixed offset lies inside the 520 bytes, so each optional read below
  // holds a value.
  if (!r.has_at(0, kAssetHeaderSize)) return std::nullopt;
  if (std::memcmp(bytes.data() + kOffMagic, kAssetMagic, sizeof kAssetMagic) != 0) return std::nullopt;
  AssetHeader h;
  h.version = *r.u32le_at(kOffVersion);
  h.first_record = *r.u32le_at(kOffFirstRecord);
  h.driver_count = *r.u32le_at(kOffDriverCount);
  h.stamp = *r.u32le_at(kOffStamp);
  h.oem_drivers = *r.u32le_at(kOffOemDrivers);
  h.platform = field(r, kOffPlatform, kSizePlatform);
  h.name = field(r, kOffName, kSizeName);
  h.os_version = field(r, kOffOsVersion, kSizeOsVersion);
  h.localization = field(r, kOffLocalization, kSizeLocalization);
  h.service_pack = field(r, kOffServicePack, kSizeServicePack);
  h.driver_ver = field(r, kOffDriverVer, kSizeDriverVer);
  h.computer = field(r, kOffComputer, kSizeComputer);
  h.fresh = *r.u8_at(kOffFresh);
  return h;
}

void append_str_record(std::vector<uint8_t>& out, std::string_view text) {
  // The length field counts the NUL, so the text is capped at 0xFFFE bytes to keep text plus NUL
  // within 16 bits. For example, "abc" gives length 4 and a 10-byte record.
  if (text.size() > 0xFFFE) text = text.substr(0, 0xFFFE);
  const size_t at = out.size();
  out.resize(at + 6 + text.size() + 1);
  ByteWriter w(out.data() + at, out.size() - at);
  w.u32le(kStrTag);
  w.u16le(static_cast<uint16_t>(text.size() + 1));
  w.bytes(text.data(), text.size());
  w.u8(0);
}

std::vector<uint8_t> build_pxe_asset_file(const AssetHeader& h, const PxeRecords& records) {
  AssetHeader hh = h;
  hh.first_record = kAssetHeaderSize;
  const auto head = build_asset_header(hh);
  std::vector<uint8_t> out(head.begin(), head.end());
  for (const auto& r : records) append_str_record(out, r);
  return out;
}

std::optional<PxeRecords> parse_pxe_records(std::span<const uint8_t> file) {
  // The header is checked only for size and magic; its first_record is ignored, and the records
  // are read directly from offset 520.
  if (!parse_asset_header(file)) return std::nullopt;
  ByteReader r(file);
  if (!r.seek(kAssetHeaderSize)) return std::nullopt;
  PxeRecords out;
  for (auto& text : out) {
    if (r.u32le() != kStrTag) return std::nullopt;
    const uint16_t len = r.u16le();
    auto body = r.take(len);
    // Tested after the tag, length and body reads, so a record cut off by the file's end is
    // refused, as is a zero length, which leaves no room for the NUL.
    if (!r.ok() || len == 0) return std::nullopt;
    // NUL exactly at the end and nowhere before it.
    if (body[len - 1] != 0 || std::memchr(body.data(), 0, len - 1) != nullptr) return std::nullopt;
    text.assign(reinterpret_cast<const char*>(body.data()), len - 1u);
  }
  return out;
}

void append_driver_record(std::vector<uint8_t>& out, const AssetDriverRecord& rec) {
  constexpr size_t kNameMax = 99;
  const std::string_view service = std::string_view(rec.service).substr(0, kNameMax);
  const std::string_view driver = std::string_view(rec.driver_file).substr(0, kNameMax);
  // 10 bytes of fixed fields, then both names with their NULs. With the names cut to 99
  // characters, the length is at most 210 and fits the 16-bit field.
  const size_t len = 10 + service.size() + 1 + driver.size() + 1;
  const size_t at = out.size();
  out.resize(at + len);
  ByteWriter w(out.data() + at, len);
  w.u16le(static_cast<uint16_t>(len));
  w.u16le(rec.vendor);
  w.u16le(rec.device);
  w.u32le(rec.subsystem);
  w.bytes(service.data(), service.size());
  w.u8(0);
  w.bytes(driver.data(), driver.size());
  w.u8(0);
}

std::vector<AssetDriverRecord> parse_driver_records(std::span<const uint8_t> file) {
  std::vector<AssetDriverRecord> out;
  const auto h = parse_asset_header(file);
  if (!h) return out;
  size_t pos = h->first_record;
  for (uint32_t i = 0; i < h->driver_count; ++i) {
    // Stops when fewer than the 10 fixed bytes remain from pos; the first test also covers a
    // header first_record beyond the file.
    if (pos > file.size() || file.size() - pos < 10) break;
    ByteReader r(file.subspan(pos));
    const uint16_t len = r.u16le();
    // A length under 12 cannot hold the fixed fields and two NULs; a length running past the
    // file's end also ends the walk.
    if (len < 12 || len > file.size() - pos) break;
    AssetDriverRecord rec;
    rec.vendor = r.u16le();
    rec.device = r.u16le();
    rec.subsystem = r.u32le();
    const auto names = file.subspan(pos + 10, len - 10u);
    const void* nul1 = std::memchr(names.data(), 0, names.size());
    if (!nul1) break;
    const size_t n1 = static_cast<size_t>(static_cast<const uint8_t*>(nul1) - names.data());
    // The second name is searched for only after the first NUL and within the record's own length,
    // so names never spill into the next record.
    const void* nul2 = std::memchr(names.data() + n1 + 1, 0, names.size() - n1 - 1);
    if (!nul2) break;
    const size_t n2 = static_cast<size_t>(static_cast<const uint8_t*>(nul2) - (names.data() + n1 + 1));
    rec.service.assign(reinterpret_cast<const char*>(names.data()), n1);
    rec.driver_file.assign(reinterpret_cast<const char*>(names.data() + n1 + 1), n2);
    out.push_back(std::move(rec));
    pos += len;
  }
  return out;
}

}  // namespace quilo::binl
