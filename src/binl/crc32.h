// CRC-32 of IEEE 802.3 (reflected, initial value all ones, final inversion): the change
// stamps of the BINL add-on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quilo::binl {

// Continues a CRC over more bytes: crc32_update(0, a) then crc32_update(that, b) equals the CRC
// of a followed by b.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);
inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32_update(0, bytes.data(), bytes.size()); }
inline uint32_t crc32(std::string_view text) { return crc32_update(0, text.data(), text.size()); }

// The CRC of a whole file; 0 when it is missing. A file that exists but cannot be opened or
// read gives 0 and a log line ("Calc CRC; Couldn't Open/Read").
uint32_t crc32_file(const std::string& path);

}  // namespace quilo::binl
