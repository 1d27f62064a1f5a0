/*
 * Tests the log channel: the stamp put before each line, the level filter, and the lines appended
 * to the file named in the global settings. A settings_update between two log_line calls takes
 * effect for the next line, and set_log_stopped ends writing for the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "records/global_settings.h"
#include "core/log_channel.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

TEST(LogStamp, MonthBeforeDayWithMilliseconds) {
  LocalTime t{2026, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(format_log_stamp(t), "[02/03 04:05:06.007] ");
  LocalTime u{2026, 12, 31, 23, 59, 59, 999};
  EXPECT_EQ(format_log_stamp(u), "[12/31 23:59:59.999] ");
}

TEST(LogLevel, LinesAboveTheLevelAreDropped) {
  // A line passes when its level is at most the configured one: 9 is dropped at 8 but kept at 12,
  // and at 0 only level-0 lines get through.
  EXPECT_TRUE(log_level_passes(8, 8));
  EXPECT_FALSE(log_level_passes(9, 8));
  EXPECT_TRUE(log_level_passes(9, 12));
  EXPECT_TRUE(log_level_passes(0, 0));
  EXPECT_FALSE(log_level_passes(1, 0));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One test walks the log file through its states, since the stop flag is process-wide.
TEST(LogFile, LinesAreStampedFilteredAndStopped) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir / "quilo.log";
  settings_update([&](GlobalSettings& s) {
    copy_field(s.QUILO_LogFile, path.c_str());
    s.log_level = 8;
  });
  log_line(2, "TFTP Inf: <%s> sent", "pxelinux.0");
  log_line(9, "TFTP Inf: FileName is <%s>", "hidden");
  settings_update([](GlobalSettings& s) { s.log_level = 12; });
  log_line(9, "TFTP Inf: FileName is <%s>", "shown");
  std::string text = slurp(path);
  // "[MM/DD hh:mm:ss.mmm] " then the message, each line ended by CRLF.
  EXPECT_EQ(text.find("] TFTP Inf: <pxelinux.0> sent\r\n"), 21u - 2u);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("] TFTP Inf: FileName is <shown>\r\n"), std::string::npos);
  EXPECT_EQ(text[0], '[');

  // A line longer than 511 characters is cut.
  std::string big(800, 'x');
  log_line(0, "%s", big.c_str());
  text = slurp(path);
  size_t last = text.rfind('[');
  // From the last '[' to the end of the file there are 513 bytes: 511 characters of stamp and
  // message, then CR and LF.
  EXPECT_EQ(text.size() - last, 511u + 2u);

  set_log_stopped();
  log_line(0, "after the stop");
  EXPECT_EQ(slurp(path).find("after the stop"), std::string::npos);
}

TEST(LogFile, AppendFailsQuietlyForAnUnwritablePath) {
  EXPECT_FALSE(append_log_file("/nonexistent-dir/x.log", "line"));
}

}  // namespace
}  // namespace quilo
