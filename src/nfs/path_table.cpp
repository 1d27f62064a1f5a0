/*
 * Maps export-relative paths to stable 32-bit indexes and back, and turns an index into a handle.
 * Lookup first searches under the shared lock and takes the lock exclusively only to append,
 * searching again because another thread may have appended the same path between the two locks.
 * paths_ and index_ change together only under the exclusive lock. Rename rewrites path text in
 * place, so no index ever moves.
 */
#include "nfs/path_table.h"

#include <mutex>

namespace quilo::nfs {

Handle make_handle(uint32_t index) {
  Handle h{};
  // Little-endian: index 0x01020304 gives the bytes 04 03 02 01, and the rest of the handle stays
  // 0.
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(index >> (8 * i));
  return h;
}

std::optional<uint32_t> handle_index(std::span<const uint8_t> handle, size_t size) {
  // Fewer than 4 bytes cannot carry an index, and a 32-byte handle checked against a size of 64
  // fails here.
  if (handle.size() != size || size < 4) return std::nullopt;
  for (size_t i = 4; i < size; ++i)
    if (handle[i] != 0) return std::nullopt;
  return uint32_t(handle[0]) | uint32_t(handle[1]) << 8 | uint32_t(handle[2]) << 16 |
         uint32_t(handle[3]) << 24;
}

std::optional<uint32_t> CPathTable::Lookup(const std::string& path) {
  if (path.size() > kMaxPathLength) return std::nullopt;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = index_.find(path);
    if (it != index_.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = index_.find(path);
  if (it != index_.end()) return it->second;
  if (paths_.size() >= kPathTableLimit) return std::nullopt;
  // The deque's size before the push is the new index, so indexes run 0, 1, 2 with no gaps and
  // PathOf only has to compare against the size.
  const auto index = uint32_t(paths_.size());
  paths_.push_back(path);
  index_.emplace(path, index);
  return index;
}

std::optional<std::string> CPathTable::PathOf(uint32_t index) const {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (index >= paths_.size()) return std::nullopt;
  return paths_[index];
}

void CPathTable::Rename(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::unique_lock<std::shared_mutex> g(lock_);
  const std::string prefix = from + "/";
  for (size_t i = 0; i < paths_.size(); ++i) {
    std::string& p = paths_[i];
    // Matches from itself and anything under from/. The slash keeps "a/bc" from matching a rename
    // of "a/b".
    if (p != from && p.compare(0, prefix.size(), prefix) != 0) continue;
    std::string renamed = to + p.substr(from.size());
    // An entry whose new text would pass the length limit keeps its old text.
    if (renamed.size() > kMaxPathLength) continue;
    auto it = index_.find(p);
    // The key may already map to another entry, so only this entry's own mapping is dropped.
    if (it != index_.end() && it->second == i) index_.erase(it);
    p = std::move(renamed);
    // The new text now maps to this entry, replacing any older entry of the same text in the map.
    index_[p] = uint32_t(i);
  }
}

size_t CPathTable::size() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return paths_.size();
}

bool CPathTable::full() const { return size() >= kPathTableLimit; }

CPathTable& path_table() {
  static CPathTable table;
  return table;
}

}  // namespace quilo::nfs
