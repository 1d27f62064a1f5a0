/*
 * Caches, per device and inode, whether a file has an attribute stream and which one it is. An
 * entry holds only while the file's change time equals the one stored with it. One mutex guards
 * the map.
 */
#include "nfs/stream_cache.h"

#include <ctime>

namespace quilo::nfs {

std::optional<std::optional<uint16_t>> StreamCache::Find(const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{uint64_t(st.st_dev), uint64_t(st.st_ino)});
  if (it == entries_.end() || it->second.ctime_sec != st.st_ctim.tv_sec ||
      it->second.ctime_nsec != st.st_ctim.tv_nsec)
    return std::nullopt;
  // An entry whose change time differs counts as unknown and stays until it is overwritten or the
  // table is cleared.
  return it->second.stream;
}

void StreamCache::Store(const struct stat& st, std::optional<uint16_t> stream) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_ctim.tv_sec >= now.tv_sec - 1) return;  // changed within the last second or two
  std::lock_guard lock(mu_);
  // The whole table is dropped when full, instead of evicting one entry.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[Key{uint64_t(st.st_dev), uint64_t(st.st_ino)}] =
      Entry{int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec), stream};
}

size_t StreamCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quilo::nfs
