// What the NFS procedures keep between calls: attribute streams by change time, and
// directories left open where a listing's reply ended.
#include <gtest/gtest.h>

#include <ctime>

#include "nfs/dir_reader.h"
#include "nfs/stream_cache.h"

namespace quilo::nfs {
namespace {

struct stat file_stat(ino_t ino, time_t ctime_sec, long ctime_nsec = 0) {
  struct stat st{};
  st.st_dev = 7;
  st.st_ino = ino;
  st.st_ctim.tv_sec = ctime_sec;
  st.st_ctim.tv_nsec = ctime_nsec;
  return st;
}

TEST(StreamCache, AValueHoldsOnlyWhileTheChangeTimeIsTheSame) {
  StreamCache cache;
  const time_t old = time(nullptr) - 60;
  const struct stat st = file_stat(10, old, 5);
  EXPECT_FALSE(cache.Find(st).has_value());
  cache.Store(st, uint16_t(0750));
  ASSERT_TRUE(cache.Find(st).has_value());
  EXPECT_EQ(*cache.Find(st), std::optional<uint16_t>(0750));
  // No stream is worth keeping too: the file has none.
  const struct stat none = file_stat(11, old);
  cache.Store(none, std::nullopt);
  ASSERT_TRUE(cache.Find(none).has_value());
  EXPECT_FALSE(cache.Find(none)->has_value());
  // Writing the stream moves the change time, to the nanosecond.
  EXPECT_FALSE(cache.Find(file_stat(10, old, 6)).has_value());
  EXPECT_FALSE(cache.Find(file_stat(10, old + 1, 5)).has_value());
  // Another file with the same inode number on another device.
  struct stat other = st;
  other.st_dev = 8;
  EXPECT_FALSE(cache.Find(other).has_value());
}

TEST(StreamCache, RecentChangesAreNotKeptAndAFullTableStartsAgain) {
  StreamCache cache;
  const struct stat fresh = file_stat(1, time(nullptr));
  cache.Store(fresh, uint16_t(0644));  // a second change within the same tick could follow
  EXPECT_FALSE(cache.Find(fresh).has_value());
  const time_t old = time(nullptr) - 60;
  for (size_t i = 0; i < StreamCache::kMaxEntries; ++i) cache.Store(file_stat(ino_t(100 + i), old), uint16_t(1));
  EXPECT_EQ(cache.size(), StreamCache::kMaxEntries);
  cache.Store(file_stat(5, old), uint16_t(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.Find(file_stat(5, old)), std::optional<uint16_t>(2));
}

std::unique_ptr<OpenDirectories::Dir> open_dir(uint32_t index, uint64_t cookie, ino_t ino) {
  auto d = std::make_unique<OpenDirectories::Dir>();
  d->index = index;
  d->cookie = cookie;
  d->dev = 7;
  d->ino = ino;
  return d;
}

TEST(OpenDirectories, TheNextCallOfAListingTakesItsDirectoryOnce) {
  OpenDirectories dirs;
  dirs.Put(open_dir(3, 900, 33));
  struct Case {
    uint32_t index;
    uint64_t cookie;
    ino_t ino;
    bool found;
  } cases[] = {
      {3, 901, 33, false},  // another position: opened afresh
      {4, 900, 33, false},  // another directory
      {3, 900, 33, true},   // where the reply ended
      {3, 900, 33, false},  // taken already: one call at a time reads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " " << c.cookie);
    EXPECT_EQ(dirs.Take(c.index, c.cookie, 7, c.ino) != nullptr, c.found);
  }
  // The path now names another directory (renamed away, replaced): the old one is dropped.
  dirs.Put(open_dir(3, 900, 33));
  EXPECT_EQ(dirs.Take(3, 900, 7, 34), nullptr);
  EXPECT_EQ(dirs.size(), 0u);
}

TEST(OpenDirectories, OnlyAFewAreKeptTheOldestGoesFirst) {
  OpenDirectories dirs;
  for (uint32_t i = 0; i < OpenDirectories::kMaxOpen + 2; ++i) dirs.Put(open_dir(i, 1, 1));
  EXPECT_EQ(dirs.size(), OpenDirectories::kMaxOpen);
  EXPECT_EQ(dirs.Take(0, 1, 7, 1), nullptr);
  EXPECT_EQ(dirs.Take(1, 1, 7, 1), nullptr);
  EXPECT_NE(dirs.Take(OpenDirectories::kMaxOpen + 1, 1, 7, 1), nullptr);
}

}  // namespace
}  // namespace quilo::nfs
