// The send engine's block reader against the file itself: every block in order, blocks asked
// for again after a step back (retransmissions), the empty block after whole blocks, files
// around the read-ahead size, and a read error.
#include "tftp/block_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace quilo::tftp {
namespace {

class BlockReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fd_ = open((dir_ / "file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  std::string fill(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    EXPECT_EQ(ftruncate(fd_, 0), 0);
    EXPECT_EQ(pwrite(fd_, bytes.data(), size, 0), static_cast<ssize_t>(size));
    return bytes;
  }
  quilo::test::TempDir dir_;
  int fd_ = -1;
};

TEST_F(BlockReaderTest, EveryBlockEqualsTheFileInOrderAndAfterSteppingBack) {
  const uint32_t blksizes[] = {512, 1468, 65464};
  for (uint32_t blksize : blksizes) {
    const size_t chunk = 64 * 1024 / blksize * blksize;
    const size_t sizes[] = {0, 1, blksize, 3u * blksize, 3u * blksize + 7, chunk, chunk + 1,
                            5 * chunk - 1, 5 * chunk + blksize};
    for (size_t size : sizes) {
      SCOPED_TRACE("blksize " + std::to_string(blksize) + " size " + std::to_string(size));
      const std::string file = fill(size);
      const uint32_t blocks = static_cast<uint32_t>(size / blksize + 1);  // with the last, short one
      // In order, with a step back of three blocks every 40 (a window sent again).
      std::vector<uint32_t> order;
      for (uint32_t b = 1; b <= blocks; ++b) {
        order.push_back(b);
        if (b % 40 == 0 && b > 3) order.insert(order.end(), {b - 3, b - 2, b - 1, b});
      }
      order.push_back(1);  // all the way back
      BlockReader reader(fd_, blksize);
      std::vector<uint8_t> out(blksize);
      for (uint32_t b : order) {
        const size_t off = size_t{b - 1} * blksize;
        const size_t want = off >= size ? 0 : std::min<size_t>(blksize, size - off);
        ASSERT_EQ(reader.read(b, out.data()), static_cast<ssize_t>(want)) << "block " << b;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(out.data()), want), file.substr(off, want))
            << "block " << b;
      }
    }
  }
}

TEST_F(BlockReaderTest, ReadErrorIsReported) {
  int dir = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  BlockReader reader(dir, 512);
  std::vector<uint8_t> out(512);
  EXPECT_EQ(reader.read(1, out.data()), -1);
  EXPECT_EQ(errno, EISDIR);
  close(dir);
}

}  // namespace
}  // namespace quilo::tftp
