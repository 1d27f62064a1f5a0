// Network-card queries (NCQ) and responses (NCR) of RIS text-mode setup, the driver records of
// the asset file they are answered from, and the console record that shows each step. Integers
// little-endian; the NCQ's OriSrc is 8-bit text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl {

inline constexpr uint32_t kNcqSignature = 0x51434E81;  // 0x81 'N' 'C' 'Q'
inline constexpr uint32_t kNcrSignature = 0x52434E82;  // 0x82 'N' 'C' 'R'
inline constexpr uint32_t kNcrStatusNotFound = 0xC000000D;

// NCQ field offsets; OriSrc runs from kNcqOffOriSrc to its NUL or the datagram's end.
inline constexpr size_t kNcqOffVendor = 36;
inline constexpr size_t kNcqOffDevice = 38;
inline constexpr size_t kNcqOffCompareLength = 52;
inline constexpr size_t kNcqOffOriSrc = 54;
// What one request record holds of a query.
inline constexpr size_t kNcqMaxLength = 1500;

inline constexpr size_t kNcrParameterBlockSize = 62;
inline constexpr size_t kNcrNegativeSize = 12;

// What the first four bytes say.
enum class BinlMessageKind { kOther, kNcq, kNcr };
BinlMessageKind binl_message_kind(std::span<const uint8_t> datagram);

enum class NcqStatus {
  kOk,
  kNotNcq,    // no NCQ signature
  kTooShort,  // ends before OriSrc begins
  kTooLong,   // more than a request record holds: not answered (the client asks again)
};

struct NcqRequest {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t compare_length = 0;
  std::string ori_src;  // up to its NUL, or to the datagram's end without one
};

// The fields of a query; request is filled only with kOk.
NcqStatus parse_ncq(std::span<const uint8_t> datagram, NcqRequest* request);

// The answer naming the driver (vendor and device of the matched record). Texts are widened
// byte by byte to UTF-16LE.
std::vector<uint8_t> build_ncr(uint16_t vendor, uint16_t device, std::string_view driver_file,
                               std::string_view service);
// The 12-byte answer "no driver".
std::array<uint8_t, kNcrNegativeSize> build_negative_ncr();

// True when the first compare_length characters of key and ori_src agree, each text ending at
// its NUL (the comparison strncmp makes).
bool ori_src_matches(std::string_view key, std::string_view ori_src, size_t compare_length);

// Driver records of a WIA_RIS asset file.
struct DriverRecord {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint32_t subsystem = 0;
  std::string service;
  std::string driver_file;
};

// Asked between records: false ends a walk (the BINL service stopped).
using KeepGoing = std::function<bool()>;

// The first driver record of an asset file for vendor and device (subsystem not compared),
// walked from the header's record offset, at most the header's record count and never past the
// file's end.
std::optional<DriverRecord> find_driver_record(std::span<const uint8_t> image, uint16_t vendor,
                                               uint16_t device, const KeepGoing& keep_going);

// Console message 113: client address text (16 bytes), tag (40), text (500), each NUL-padded
// and cut to leave room for a NUL.
inline constexpr size_t kBinlConsoleRecordSize = 556;
std::array<uint8_t, kBinlConsoleRecordSize> binl_console_record(std::string_view address,
                                                                std::string_view tag,
                                                                std::string_view text);

}  // namespace quilo::binl
