// Validators of the DHCP settings: user options, boot files, masks, address lists, MAC filter
// entries and static leases. Each returns its parsed form or exactly one message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/dhcp_settings_record.h"

namespace quilo::dhcp {

struct ValidationError {
  std::string message;
};

template <class T>
struct Validated {
  std::optional<T> value;
  std::string message;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};

using BootFileTable = std::array<BootFileEntry, kArchSlots>;

// Dotted IPv4 text to an address in network order; nullopt when a part is not 0..255 or the
// text is not four dotted numbers.
std::optional<uint32_t> parse_dotted(std::string_view text);

// "code|payload" to the encoded form (code, length, data). Option 67 is not encoded here
// (see validate_option67); for it this returns the boot file message of a bad form only.
Validated<std::vector<uint8_t>> validate_option(std::string_view text);

// Boot File setting. compare_with: a non-empty option-67 table the result must equal.
Validated<BootFileTable> validate_boot_file(std::string_view text,
                                            const BootFileTable* compare_with = nullptr);
// "67|..." user option; compare_with: the boot-file table (checked when not empty).
Validated<BootFileTable> validate_option67(std::string_view text,
                                           const BootFileTable* compare_with = nullptr);
// "252|..." boot configuration store paths.
Validated<BootFileTable> validate_option252(std::string_view text);

// Subnet mask, dotted or "/n"; value in network order.
Validated<uint32_t> validate_mask(std::string_view text);
// Router (code 3) or name server (code 6) list; the encoded option.
Validated<std::vector<uint8_t>> validate_address_list(int code, std::string_view text);
// A single address field.
Validated<uint32_t> validate_address(std::string_view text);

struct MacAndMask {
  std::array<uint8_t, 6> mac{};
  std::array<uint8_t, 6> mask{};
};
Validated<MacAndMask> validate_mac_filter(std::string_view text);

struct StaticLease {
  std::array<uint8_t, 6> mac{};
  uint32_t address = 0;  // network order
};
Validated<StaticLease> validate_static_lease(std::string_view text);

bool table_empty(const BootFileTable& t);

}  // namespace quilo::dhcp
