// The file as the block-by-block send engine reads it: one read per 64 KiB instead of one per
// block. Lock-step sends one block per round trip, so every system call on that path counts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilo::tftp {

class BlockReader {
 public:
  BlockReader(int fd, uint32_t blksize);

  // Copies block blk (counted from 1) to out, which holds blksize bytes. Returns its length:
  // blksize, less for the last block, 0 for the empty block after a file of whole blocks (or
  // any block past the end). -1 on a read error, errno set.
  ssize_t read(uint32_t blk, uint8_t* out);

 private:
  bool load(uint64_t offset);

  int fd_;
  uint32_t blksize_;
  size_t chunk_;  // whole blocks, about 64 KiB
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;    // file offset of buf_[0]
  size_t len_ = 0;        // bytes held
  bool at_end_ = false;   // the file ends at start_ + len_
  bool loaded_ = false;
};

}  // namespace quilo::tftp
