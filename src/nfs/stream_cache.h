// The attribute streams read lately, by file (device and inode) with the change time seen
// before each was read. Writing an extended attribute moves a file's change time, so a value is
// still the file's while its change time is unchanged: a listing that stats every entry anyway
// reads each stream once, not on every call. Values are kept only for files whose change time
// is over a second old (two changes within one tick of the clock can leave the same change
// time), and the table starts again when full.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quilo::nfs {

class StreamCache {
 public:
  static constexpr size_t kMaxEntries = 65536;

  // The stream of the file whose stat is st, when known for its change time: the outer
  // optional says whether it was known, the inner one is the stream (none: no stream).
  std::optional<std::optional<uint16_t>> Find(const struct stat& st);
  // Keeps what was read after st was taken (nothing when the change time is too recent).
  void Store(const struct stat& st, std::optional<uint16_t> stream);
  size_t size();

 private:
  struct Key {
    uint64_t dev, ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return size_t(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev); }
  };
  struct Entry {
    int64_t ctime_sec;
    int64_t ctime_nsec;
    std::optional<uint16_t> stream;
  };
  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace quilo::nfs
