// The file-handle scheme: one table of paths for the process. A handle is a 64-byte record
// whose first four bytes are the index of its path in the table (little-endian) and whose other
// bytes are 0; NFS version 2 and MOUNT versions 1 and 2 use its first 32 bytes. Entries are
// never removed, so a handle stays valid as long as the process runs; an index that was never
// issued is a stale handle. The table is shared by every NFS and MOUNT thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace quilo::nfs {

inline constexpr size_t kHandleSize = 64;
inline constexpr size_t kHandleSizeV2 = 32;
// A path longer than this never gets a handle (it counts as a stale handle).
inline constexpr size_t kMaxPathLength = 1024;
// At most this many paths are kept; past it new paths get no handle (the procedure answers IO),
// so that no client can grow the table without bound. Worst case about 280 MiB of path text.
inline constexpr size_t kPathTableLimit = 262144;

using Handle = std::array<uint8_t, kHandleSize>;

Handle make_handle(uint32_t index);
// The index a handle carries: the handle must be exactly `size` bytes (64 or 32) with all bytes
// after the index 0; nullopt otherwise.
std::optional<uint32_t> handle_index(std::span<const uint8_t> handle, size_t size);

class CPathTable {
 public:
  // The entry of path, appended when new; nullopt when the path is too long or the table full.
  std::optional<uint32_t> Lookup(const std::string& path);
  // The path of an index; nullopt for an index never issued.
  std::optional<std::string> PathOf(uint32_t index) const;
  // After a rename: the entry of from and every entry below it take the new path text, so their
  // handles stay valid; `to` now names from's entry.
  void Rename(const std::string& from, const std::string& to);
  size_t size() const;
  // Full: no more paths are added (logged once by the caller).
  bool full() const;

 private:
  mutable std::shared_mutex lock_;
  std::deque<std::string> paths_;
  std::unordered_map<std::string, uint32_t> index_;
};

// The process's table.
CPathTable& path_table();

}  // namespace quilo::nfs
