// Program directory, error texts, trace output and the clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/host.h"
#include "platform/program_dir.h"
#include "platform/system_error.h"

namespace quilo {
namespace {

// The last directory component is dropped when it is Release or Debug in any letter case, even
// with a trailing slash; an absolute file name is used unchanged, and the result is cut to 259
// characters ("/opt/" plus 300 characters, 305 in all, becomes 259).
TEST(ProgramDir, ConfigurationFolderIsDropped) {
  std::string long_name(300, 'n');
  struct Case {
    const char* name;
    std::string dir;
    std::string file;
    std::string want;
  } cases[] = {
      {"Release dropped", "/opt/quilo/Release", "Quilo.ini", "/opt/quilo/Quilo.ini"},
      {"any letter case", "/opt/quilo/rELEASE", "Quilo.ini", "/opt/quilo/Quilo.ini"},
      {"Debug dropped", "/opt/quilo/debug/", "Quilo.ini", "/opt/quilo/Quilo.ini"},
      {"only the last component", "/opt/Release/bin", "Quilo.ini", "/opt/Release/bin/Quilo.ini"},
      {"a longer name stays", "/opt/ReleaseX", "Quilo.ini", "/opt/ReleaseX/Quilo.ini"},
      {"top-level Release", "/Release", "Quilo.ini", "/Quilo.ini"},
      {"absolute name as it is", "/opt/quilo/Release", "/etc/quilo/Quilo.ini", "/etc/quilo/Quilo.ini"},
      {"cut to 259", "/opt", long_name, ("/opt/" + long_name).substr(0, 259)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_dir_file_in(c.dir, c.file), c.want);
  }
}

TEST(ProgramDir, FileBesideThisExecutable) {
  std::string exe = executable_path();
  std::string dir = exe.substr(0, exe.rfind('/'));
  char out[260];
  // The two-argument form writes into a 260-byte buffer and returns that same buffer.
  EXPECT_EQ(program_dir_file("Quilo.ini", out), out);
  EXPECT_EQ(std::string(out), program_dir_file_in(dir, "Quilo.ini"));
  char small[8];
  // With an 8-byte buffer, only the first 7 characters fit ahead of the terminator.
  program_dir_file("Quilo.ini", small, sizeof small);
  EXPECT_EQ(std::string(small), program_dir_file_in(dir, "Quilo.ini").substr(0, 7));
}

TEST(SystemError, TextIsTheSystemTextPerThread) {
  EXPECT_STREQ(system_error_text(ENOENT), std::strerror(ENOENT));
  errno = EACCES;
  EXPECT_STREQ(system_error_text(), std::strerror(EACCES));
  const char* mine = system_error_text(ENOENT);
  std::string other;
  // Another thread's call must not overwrite the text that mine points to, since each thread has
  // its own buffer.
  std::thread([&] { other = system_error_text(EPERM); }).join();
  EXPECT_STREQ(mine, std::strerror(ENOENT));  // the other thread has its own buffer
  EXPECT_EQ(other, std::strerror(EPERM));
  std::string unknown = system_error_text(123456);
  EXPECT_FALSE(unknown.empty());
  // An unknown code still yields a text, and one without line breaks.
  EXPECT_EQ(unknown.find_first_of("\r\n"), std::string::npos);
}

// Captures what is written to standard error while fn runs.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  // fn's output must fit in the pipe's buffer, because nothing reads from the pipe until fn
  // returns.
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Closing this write end and restoring stderr before reading leaves no writer open, so the read
  // loop ends at end of file instead of blocking.
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(DebugOutput, WritesOnlyWhenEnabled) {
  // The enabled flag is process-wide, so the test saves it and sets it back at the end.
  bool was = debug_output_enabled();
  set_debug_output_enabled(false);
  EXPECT_EQ(capture_stderr([] { debug_output("hidden"); }), "");
  set_debug_output_enabled(true);
  EXPECT_TRUE(debug_output_enabled());
  EXPECT_EQ(capture_stderr([] {
              debug_output("TFTP trace one");
              // A newline is added only to text that lacks one, so both calls give one line each.
              debug_output("two\n");
            }),
            "TFTP trace one\ntwo\n");
  set_debug_output_enabled(was);
}

TEST(Clock, MonotonicAndSleep) {
  uint64_t us = monotonic_us();
  uint64_t ms = monotonic_ms();
  sleep_ms(30);
  // 29 rather than 30 allows for the rounding of millisecond readings.
  EXPECT_GE(monotonic_ms() - ms, 29u);
  EXPECT_GE(monotonic_us() - us, 29000u);
  LocalTime t = local_time_now();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
  // A second of 60 allows for a leap second.
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
  EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
}

}  // namespace
}  // namespace quilo
