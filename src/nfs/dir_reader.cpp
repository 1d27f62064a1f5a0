/*
 * Reads directory entries in getdents64 batches and keeps recently used readers open, so a listing
 * can continue at a cookie without reopening the directory. OpenDirectories holds them in
 * insertion order under mu_ and expires each one kKeepMs after it was put back.
 */
#include "nfs/dir_reader.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"

namespace quilo::nfs {

void DirReader::set_chunk(size_t chunk) { chunk_ = std::clamp<size_t>(chunk, kMinChunk, kBufferSize); }

// Forgets the buffered batch, so the next Next reads from the cookie's offset.
bool DirReader::Seek(uint64_t cookie) {
  len_ = pos_ = last_ = 0;
  return lseek(fd_, off_t(cookie), SEEK_SET) >= 0;
}

bool DirReader::Next(std::string_view* name, uint64_t* cookie, unsigned char* type) {
  if (pos_ >= len_) {
    const ssize_t n = getdents64(fd_, buf_, chunk_);
    if (n <= 0) {
      // A result of zero is the end of the directory, not an error.
      error_ = n < 0;
      return false;
    }
    len_ = size_t(n);
    pos_ = 0;
  }
  last_ = pos_;
  auto* d = reinterpret_cast<dirent64*>(buf_ + pos_);
  pos_ += d->d_reclen;
  *name = d->d_name;
  *cookie = uint64_t(d->d_off);
  if (type) *type = d->d_type;
  return true;
}

std::unique_ptr<OpenDirectories::Dir> OpenDirectories::Take(uint32_t index, uint64_t cookie,
                                                            dev_t dev, ino_t ino) {
  std::lock_guard lock(mu_);
  Expire(monotonic_ms());
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    Dir& d = **it;
    if (d.index != index || d.cookie != cookie) continue;
    std::unique_ptr<Dir> taken = std::move(*it);
    // The entry is removed even when its identity no longer matches, so a stale reader is dropped.
    open_.erase(it);
    // Renamed away and replaced: the descriptor reads another directory than the path names.
    if (taken->dev != dev || taken->ino != ino) return nullptr;
    return taken;
  }
  return nullptr;
}

void OpenDirectories::Put(std::unique_ptr<Dir> dir) {
  const uint64_t now = monotonic_ms();
  dir->at_ms = now;
  std::lock_guard lock(mu_);
  Expire(now);
  if (open_.size() >= kMaxOpen) open_.erase(open_.begin());  // the oldest
  open_.push_back(std::move(dir));
}

size_t OpenDirectories::size() {
  std::lock_guard lock(mu_);
  return open_.size();
}

void OpenDirectories::Expire(uint64_t now) {
  std::erase_if(open_, [now](const std::unique_ptr<Dir>& d) { return now - d->at_ms >= kKeepMs; });
}

}  // namespace quilo::nfs
