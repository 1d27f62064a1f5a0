// The asset file _QUILO_\QuiloBINL.dat kept in every head directory: a 520-byte header and,
// for NWA_PXE assets, nine STR records (kernel, append and ipappend of BIOS, EFI32, EFI64).
// Integers little-endian, strings 8-bit and NUL-terminated, unused fields all zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl {

// Header fields: offset and size.
inline constexpr size_t kAssetHeaderSize = 520;
inline constexpr size_t kOffMagic = 0, kSizeMagic = 11;
inline constexpr size_t kOffVersion = 11;
inline constexpr size_t kOffFirstRecord = 15;
inline constexpr size_t kOffDriverCount = 19;
inline constexpr size_t kOffStamp = 23;
inline constexpr size_t kOffOemDrivers = 27;
inline constexpr size_t kOffPlatform = 97, kSizePlatform = 26;
inline constexpr size_t kOffName = 123, kSizeName = 72;
inline constexpr size_t kOffOsVersion = 195, kSizeOsVersion = 32;
inline constexpr size_t kOffLocalization = 227, kSizeLocalization = 47;
inline constexpr size_t kOffServicePack = 274, kSizeServicePack = 37;
inline constexpr size_t kOffDriverVer = 311, kSizeDriverVer = 70;
inline constexpr size_t kOffComputer = 381, kSizeComputer = 35;
inline constexpr size_t kOffFresh = 416;
inline constexpr size_t kOffTail = 417, kSizeTail = 103;
static_assert(kOffVersion == kOffMagic + kSizeMagic);
static_assert(kOffFirstRecord == kOffVersion + 4);
static_assert(kOffDriverCount == kOffFirstRecord + 4);
static_assert(kOffStamp == kOffDriverCount + 4);
static_assert(kOffOemDrivers == kOffStamp + 4);
static_assert(kOffPlatform == 97);  // 31 to 96 are zero
static_assert(kOffName == kOffPlatform + kSizePlatform);
static_assert(kOffOsVersion == kOffName + kSizeName);
static_assert(kOffLocalization == kOffOsVersion + kSizeOsVersion);
static_assert(kOffServicePack == kOffLocalization + kSizeLocalization);
static_assert(kOffDriverVer == kOffServicePack + kSizeServicePack);
static_assert(kOffComputer == kOffDriverVer + kSizeDriverVer);
static_assert(kOffFresh == kOffComputer + kSizeComputer);
static_assert(kOffTail == kOffFresh + 1);
static_assert(kAssetHeaderSize == kOffTail + kSizeTail);

inline constexpr char kAssetMagic[] = "QUILO_BINL";
inline constexpr uint32_t kAssetVersion = 3;
inline constexpr uint32_t kStrTag = 0x00525453;  // "STR" and its NUL, little-endian
inline constexpr size_t kMaxRecordBytes = 1999900;

struct AssetHeader {
  uint32_t version = kAssetVersion;
  uint32_t first_record = 0;
  uint32_t driver_count = 0;
  uint32_t stamp = 0;
  uint32_t oem_drivers = 0;
  std::string platform;      // at most 25 characters
  std::string name;          // at most 71
  std::string os_version;    // at most 31
  std::string localization;  // at most 46
  std::string service_pack;  // at most 36
  std::string driver_ver;    // at most 69
  std::string computer;      // at most 34
  uint8_t fresh = 0;         // NWA_PXE: written anew, menus take their entries from the file
};

// The 520 bytes of a header; texts longer than their field are cut.
std::array<uint8_t, kAssetHeaderSize> build_asset_header(const AssetHeader& h);
// A header from the first 520 bytes; none when fewer bytes are given or the magic differs.
std::optional<AssetHeader> parse_asset_header(std::span<const uint8_t> bytes);

// NWA_PXE records, in file order: kernel, append, ipappend for BIOS, then EFI32, then EFI64.
inline constexpr size_t kPxeRecordCount = 9;
using PxeRecords = std::array<std::string, kPxeRecordCount>;
enum class Platform : int { Bios = 0, Efi32 = 1, Efi64 = 2 };
inline constexpr const char* kPlatformNames[] = {"BIOS", "EFI32", "EFI64"};
struct PxeEntry {
  std::string kernel, append, ipappend;
};
inline PxeEntry pxe_entry(const PxeRecords& r, Platform p) {
  const size_t i = 3 * static_cast<size_t>(p);
  return {r[i], r[i + 1], r[i + 2]};
}

// One STR record: tag, 16-bit length counting the NUL, text, NUL.
void append_str_record(std::vector<uint8_t>& out, std::string_view text);
// A whole NWA_PXE asset file.
std::vector<uint8_t> build_pxe_asset_file(const AssetHeader& h, const PxeRecords& records);
// The nine records of an NWA_PXE asset file, checked strictly (tag, length inside the file,
// text ending in its NUL exactly at its length); none when the file fails the check.
std::optional<PxeRecords> parse_pxe_records(std::span<const uint8_t> file);

// WIA_RIS driver records: 16-bit record length R counting the whole record, 16-bit PCI vendor,
// 16-bit PCI device, 32-bit PCI subsystem, service name and driver file name each with its NUL.
struct AssetDriverRecord {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint32_t subsystem = 0;
  std::string service;
  std::string driver_file;
};
// Appends one driver record (names cut to 99 characters each).
void append_driver_record(std::vector<uint8_t>& out, const AssetDriverRecord& rec);
// The driver records of a WIA_RIS asset file: from the header's record offset, at most its
// record count, never past the file's end; a record that does not hold its two NUL-terminated
// names inside its length ends the walk.
std::vector<AssetDriverRecord> parse_driver_records(std::span<const uint8_t> file);

}  // namespace quilo::binl
