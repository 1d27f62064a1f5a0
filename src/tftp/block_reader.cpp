/*
 * Serves fixed-size blocks of an open file from one reusable chunk buffer, reloading with a single
 * positioned read only when a requested block is not fully held.
 */
#include "tftp/block_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"

namespace quilo::tftp {

namespace {
constexpr size_t kChunkBytes = 64 * 1024;
}

// The chunk is the largest whole multiple of blksize within 64 KiB, but at least one block:
// blksize 1432 gives 45 × 1432 = 64440 bytes.
BlockReader::BlockReader(int fd, uint32_t blksize)
    : fd_(fd), blksize_(blksize),
      chunk_(std::max<size_t>(blksize, kChunkBytes / blksize * blksize)) {}

ssize_t BlockReader::read(uint32_t blk, uint8_t* out) {
  const uint64_t off = uint64_t{blk - 1} * blksize_;
  // A short last block, or the empty one after it, counts as held only once a load has reached the
  // end of the file. With a 3000-byte file and blksize 1432, block 3 gets the last 136 bytes.
  const bool held = loaded_ && off >= start_ &&
                    (off + blksize_ <= start_ + len_ || (at_end_ && off <= start_ + len_));
  if (!held && !load(off)) return -1;
  // Past the end of the file there is nothing to send.
  const size_t n = off >= start_ + len_ ? 0 : std::min<size_t>(blksize_, start_ + len_ - off);
  if (n) std::memcpy(out, buf_.data() + (off - start_), n);
  return static_cast<ssize_t>(n);
}

bool BlockReader::load(uint64_t offset) {
  buf_.resize(chunk_);
  ssize_t read = pread_full(fd_, buf_.data(), chunk_, offset);
  if (read < 0) {
    loaded_ = false;
    return false;
  }
  const size_t got = static_cast<size_t>(read);
  start_ = offset;
  len_ = got;
  at_end_ = got < chunk_;
  loaded_ = true;
  return true;
}

}  // namespace quilo::tftp
