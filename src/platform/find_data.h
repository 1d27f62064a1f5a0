// Directory entries as the BINL stamps see them: the Windows find record (attributes, creation,
// last-access and last-write times, size) built from stat. Its first 36 bytes feed the change
// stamps, so they must only change when the entry does: last-access is always 0 (Linux updates
// atime on reads), and creation is the birth time where the file system keeps one, else the
// last-write time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

// Windows file attribute bits that the records carry.
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeHidden = 0x02;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;

struct FindRecord {
  std::string name;          // the entry's own name as stored on disk
  uint32_t attributes = 0;
  uint64_t creation = 0;     // FILETIME: 100 ns steps since 1601-01-01 UTC
  uint64_t last_access = 0;  // always 0
  uint64_t last_write = 0;
  uint64_t size = 0;         // 0 for directories
  bool directory() const { return (attributes & kFileAttributeDirectory) != 0; }
};

// Seconds and nanoseconds since 1970 as a FILETIME value.
uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds);

// The record of one path (the entry itself, links not followed), or none when it cannot be read.
std::optional<FindRecord> find_record_of(const std::string& path);

// The 36 bytes the stamps hash: attributes, creation, last-access and last-write times (each as
// two little-endian 32-bit halves, low first), size high, size low.
std::array<uint8_t, 36> find_record_bytes(const FindRecord& r);

// The entries of a directory whose names match pattern ('*' and '?' wildcards, letter case
// ignored, as a Windows directory search does), "." and ".." left out, sorted by name.
std::vector<FindRecord> find_entries(const std::string& directory, std::string_view pattern = "*");

// Windows wildcard match, letter case ignored. "*.*" also matches names without a dot.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace quilo
