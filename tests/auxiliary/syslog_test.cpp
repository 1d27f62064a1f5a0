/*
 * Checks the syslog relay helpers on their own. syslog_accept decides in place which received
 * buffers count as messages, syslog_file_line formats one line for a log file,
 * syslog_notice_record packs a sender address and a message into a fixed-layout record, and
 * SyslogPipe forwards messages to a FIFO in a temporary directory. The accept tests give a buffer
 * longer than the datagram and check both the verdict and every byte written. The pipe tests
 * create the FIFO and its reader themselves, and the reader is always opened non-blocking so the
 * test never waits on its own descriptors.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "auxiliary/syslog_accept.h"
#include "auxiliary/syslog_line.h"
#include "auxiliary/syslog_notice.h"
#include "auxiliary/syslog_pipe.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

// Pads to kSyslogMaxMessage + 1 bytes with 0xEE, so the byte after the datagram is nonzero and a
// written terminator shows up as a change to 0.
std::vector<uint8_t> buffer_of(const std::string& s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.resize(kSyslogMaxMessage + 1, 0xEE);
  return b;
}

// The cases pin the acceptance rule: at least five bytes, and either a leading '<' or ">>>"
// starting at offset 4. "<1>a" is only four bytes, and "abc>>>text" has its marker at offset 3.
TEST(SyslogAccept, WhichDatagramsAreMessages) {
  struct Case {
    const char* name;
    std::string datagram;
    bool accepted;
  } cases[] = {
      {"priority and text", "<13>Dec 13 10:00:00 host app: hello", true},
      {"relay marker at offset 4", "abcd>>>text", true},
      {"shortest message", "<1>ab", true},
      {"four bytes", "<1>a", false},
      {"no angle bracket", "13>plain text without priority", false},
      {"launcher wake up", std::string("wake up\0", 8), false},
      {"marker one byte off", "abc>>>text", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = buffer_of(c.datagram);
    // A copy taken before the call, so a refused datagram can be compared byte for byte, padding
    // included.
    const auto before = buf;
    // The length passed is the datagram's, not the buffer's, as it would be after a receive.
    EXPECT_EQ(syslog_accept(buf, c.datagram.size()), c.accepted);
    if (c.accepted) {
      // The NUL goes right after the last datagram byte, replacing the 0xEE padding there.
      EXPECT_EQ(buf[c.datagram.size()], 0);
    } else {
      EXPECT_EQ(buf, before);  // a rejected datagram is left alone
    }
  }
}

// Every byte of 0x80 or above becomes one '.', so the two-byte "é" gives two dots and "\x80\xFF"
// gives two more; 0x7F is below the cut and is kept.
TEST(SyslogAccept, HighBytesBecomeDots) {
  std::string msg = "<14>caf\xC3\xA9 \x80\xFF\x7F end";
  auto buf = buffer_of(msg);
  ASSERT_TRUE(syslog_accept(buf, msg.size()));
  EXPECT_STREQ(reinterpret_cast<const char*>(buf.data()), "<14>caf.. ..\x7F end");
}

// A buffer of exactly five bytes has no slot for the NUL, so the message is refused. One spare
// byte makes it acceptable, and that byte becomes 0.
TEST(SyslogAccept, NeedsRoomForTheTerminator) {
  std::vector<uint8_t> exact = {'<', '1', '>', 'a', 'b'};
  EXPECT_FALSE(syslog_accept(exact, exact.size()));
  exact.push_back(0xEE);
  EXPECT_TRUE(syslog_accept(exact, 5));
  EXPECT_EQ(exact[5], 0);
}

// tm_mon is zero-based, so 11 is December. The weekday name follows tm_wday as given, and the day
// of month is space-padded to two places, as asctime does.
TEST(SyslogFileLine, AsctimeStampColonMessageCrlf) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 3;
  t.tm_wday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(syslog_file_line(t, "<13>hello"), "Thu Dec  3 09:05:07 2026: <13>hello\r\n");
  t.tm_mday = 24;
  t.tm_wday = 0;
  t.tm_mon = 0;
  EXPECT_EQ(syslog_file_line(t, ""), "Sun Jan 24 09:05:07 2026: \r\n");
  // The same text as the C library's asctime.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char ref[64];
  asctime_r(&local, ref);
  // asctime_r writes 24 characters and a newline; the file line keeps the 24 and ends in CRLF
  // instead.
  EXPECT_EQ(syslog_file_line(local, "m"), std::string(ref, 24) + ": m\r\n");
}

TEST(SyslogNotice, AddressTextThenMessage) {
  // The record is a 16-byte, NUL-padded dotted address followed by the message and its NUL, so 16
  // + 6 + 1 = 23 bytes.
  auto rec = syslog_notice_record(inet_addr("10.77.1.2"), "<13>hi");
  ASSERT_EQ(rec.size(), 6u + 17u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data()), "10.77.1.2");
  for (size_t i = 9; i < 16; ++i) EXPECT_EQ(rec[i], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 16), "<13>hi");
  EXPECT_EQ(rec.back(), 0);
}

class SyslogPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // The pipe always sits at kSyslogPipeName inside the directory that open() is given.
    path_ = temp_ / kSyslogPipeName;
  }
  quilo::test::TempDir temp_;
  std::string dir_, path_;
};

TEST_F(SyslogPipeTest, OpensOnlyAFifoWithAReader) {
  SyslogPipe pipe;
  EXPECT_FALSE(pipe.open(dir_)) << "missing";

  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // With no process reading, open must give up at once rather than wait for a reader.
  EXPECT_FALSE(pipe.open(dir_)) << "FIFO without a reader must not block or open";

  // O_NONBLOCK lets the test's own read end open without a writer present.
  int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(pipe.open(dir_));
  pipe.write("<13>one", 7);
  char got[32] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 7);
  EXPECT_STREQ(got, "<13>one");

  // The reader leaves: writing neither blocks nor ends the process (SIGPIPE).
  close(reader);
  // The test survives only if this write neither blocks nor lets SIGPIPE end the process.
  pipe.write("<13>two", 7);
  pipe.close();
  EXPECT_FALSE(pipe.is_open());
}

TEST_F(SyslogPipeTest, PlantedFilesAndLinksAreNeverOpened) {
  SyslogPipe pipe;
  int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(pipe.open(dir_)) << "regular file";
  unlink(path_.c_str());

  const std::string target = dir_ + "/target";
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  int reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The link's target is a FIFO with a live reader, so the only reason left to refuse it is that
  // the path is a link.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(pipe.open(dir_)) << "symbolic link";
  close(reader);
}

TEST_F(SyslogPipeTest, FullPipeDoesNotBlock) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  SyslogPipe pipe;
  ASSERT_TRUE(pipe.open(dir_));
  std::string msg(1024, 'x');
  // Two hundred writes of 1024 bytes exceed the 64 KiB Linux pipe capacity while nothing is read,
  // so the test would hang if a write blocked.
  for (int i = 0; i < 200; ++i) pipe.write(msg.data(), msg.size());  // > 64 KiB pipe buffer
  close(reader);
}

}  // namespace
}  // namespace quilo
