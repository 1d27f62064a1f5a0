// Registry hive files: an empty hive written byte for byte (header, one bin, root key cell,
// security cell, free cell), and a small owner of a libhivex handle to add keys and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct hive_h;  // libhivex's handle

namespace quilo {

inline constexpr size_t kEmptyHiveSize = 8192;
inline constexpr size_t kHiveRootNameMax = 16;

// Registry value types as a hive stores them.
enum RegistryType : uint32_t {
  kRegSz = 1,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

// The current UTC time as a Windows FILETIME (100 ns steps since 1601-01-01).
uint64_t filetime_now();

// XOR of the 127 little-endian words before the checksum field of a hive header (needs 508
// bytes; 0 when fewer are given).
uint32_t hive_header_checksum(std::span<const uint8_t> header);

// The 8,192 bytes of an empty hive whose root key is root_name (8-bit characters, at most 16),
// every time stamp set to filetime. Empty when the name is empty or too long.
std::vector<uint8_t> empty_hive_bytes(uint64_t filetime, std::string_view root_name);

// Create-always (through a temporary file and a rename). False when the name is unusable or
// the file cannot be written.
bool write_empty_hive(const std::string& path, std::string_view root_name, uint64_t filetime);

// An open libhivex handle for writing. Node handles are libhivex's; 0 is no node.
class HiveWriter {
 public:
  HiveWriter() = default;
  ~HiveWriter();
  HiveWriter(const HiveWriter&) = delete;
  HiveWriter& operator=(const HiveWriter&) = delete;
  HiveWriter(HiveWriter&& other) noexcept;
  HiveWriter& operator=(HiveWriter&& other) noexcept;

  // Opens an existing hive for writing; false (and closed) when libhivex refuses it.
  bool open(const std::string& path);
  bool is_open() const { return h_ != nullptr; }

  size_t root() const;
  // The new child node, or 0.
  size_t add_child(size_t parent, const std::string& name);
  // Sets (adds or replaces) one value of a node.
  bool set_value(size_t node, const std::string& name, uint32_t type, std::span<const uint8_t> data);
  // Writes the hive to path (the opened file when empty).
  bool commit(const std::string& path = {});
  // Closes without writing; false when libhivex reported an error.
  bool close();

 private:
  hive_h* h_ = nullptr;
};

}  // namespace quilo
