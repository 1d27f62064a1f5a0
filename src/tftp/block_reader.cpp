#include "tftp/block_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quilo::tftp {

namespace {
constexpr size_t kChunkBytes = 64 * 1024;
}

BlockReader::BlockReader(int fd, uint32_t blksize)
    : fd_(fd), blksize_(blksize),
      chunk_(std::max<size_t>(blksize, kChunkBytes / blksize * blksize)) {}

ssize_t BlockReader::read(uint32_t blk, uint8_t* out) {
  const uint64_t off = uint64_t{blk - 1} * blksize_;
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
  size_t got = 0;
  while (got < chunk_) {
    ssize_t n = ::pread(fd_, buf_.data() + got, chunk_ - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      loaded_ = false;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  start_ = offset;
  len_ = got;
  at_end_ = got < chunk_;
  loaded_ = true;
  return true;
}

}  // namespace quilo::tftp
