/*
 * Tests how parse_command_line splits a command line into words, blanks and quotes included, and
 * which switches it sets. It also checks the limits on argument count and line length, and that
 * join_arguments quotes arguments so they parse back unchanged. log_level_from_environment is
 * checked against the QUILO_LOG variable, and choose_working_directory against existing and
 * missing directories.
 */
#include <gtest/gtest.h>

#include "core/startup.h"

namespace quilo {
namespace {

struct Case {
  const char* name;
  std::string line;
  std::vector<std::string> args;
  // A null ini, log or dir means the switch must not be reported as given.
  const char* ini;  // nullptr = not given
  const char* log;
  const char* dir;
  bool kill;
  bool uninstall;
};

TEST(CommandLine, SplitsAndAppliesSwitches) {
  // The cases expect -i/-ini, -l/-log and -s to take the next word as their value even when it
  // starts with a dash. A switch with no word after it is ignored. -kill is matched only in lower
  // case but anywhere on the line. -uninstall is matched in any case, but only as the sole word.
  const Case cases[] = {
      {"ini long form", "-ini myfile.ini", {"-ini", "myfile.ini"}, "myfile.ini", nullptr, nullptr, false, false},
      {"log level", "-l 12", {"-l", "12"}, nullptr, "12", nullptr, false, false},
      {"log long form", "-log 9", {"-log", "9"}, nullptr, "9", nullptr, false, false},
      {"quoted dir with blank", "-s \"/srv/boot files\"", {"-s", "/srv/boot files"}, nullptr, nullptr, "/srv/boot files", false, false},
      {"dash without value ignored", "-i", {"-i"}, nullptr, nullptr, nullptr, false, false},
      {"value is consumed", "-i -l", {"-i", "-l"}, "-l", nullptr, nullptr, false, false},
      {"kill anywhere", "-i a.ini -kill", {"-i", "a.ini", "-kill"}, "a.ini", nullptr, nullptr, true, false},
      {"kill is case-sensitive", "-KILL", {"-KILL"}, nullptr, nullptr, nullptr, false, false},
      {"uninstall alone any case", "-UnInstall", {"-UnInstall"}, nullptr, nullptr, nullptr, false, true},
      {"uninstall with more is not recognised", "-uninstall -l 3", {"-uninstall", "-l", "3"}, nullptr, "3", nullptr, false, false},
      {"several blanks", "  -s   /tmp  ", {"-s", "/tmp"}, nullptr, nullptr, "/tmp", false, false},
      {"unterminated quote runs to the end", "-s \"/a b", {"-s", "/a b"}, nullptr, nullptr, "/a b", false, false},
      {"unknown dash letter", "-x 1", {"-x", "1"}, nullptr, nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = parse_command_line(c.line);
    EXPECT_EQ(cl.args, c.args);
    EXPECT_EQ(cl.has_ini, c.ini != nullptr);
    if (c.ini) { EXPECT_EQ(cl.ini, c.ini); }
    EXPECT_EQ(cl.has_log, c.log != nullptr);
    if (c.log) { EXPECT_EQ(cl.log, c.log); }
    EXPECT_EQ(cl.has_dir, c.dir != nullptr);
    if (c.dir) { EXPECT_EQ(cl.dir, c.dir); }
    EXPECT_EQ(cl.kill, c.kill);
    EXPECT_EQ(cl.uninstall, c.uninstall);
  }
}

TEST(CommandLine, KeepsAtMostThirtyArgumentsAnd511Characters) {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "a" + std::to_string(i) + " ";
  // 40 words are given and only the first 30 are kept.
  EXPECT_EQ(parse_command_line(line).args.size(), 30u);

  std::string longline = "-s " + std::string(600, 'x');
  CommandLine cl = parse_command_line(longline);
  ASSERT_TRUE(cl.has_dir);
  // The line is cut to 511 characters. After the three characters of "-s ", 508 remain for the
  // directory.
  EXPECT_EQ(cl.dir.size(), 511u - 3u);
}

TEST(CommandLine, JoinQuotesArgumentsWithBlanks) {
  char a0[] = "quilo", a1[] = "-s", a2[] = "/srv/boot files", a3[] = "-l", a4[] = "9";
  char* argv[] = {a0, a1, a2, a3, a4};
  // argv[0] is left out, and the word with a blank is quoted, so the line parses back to the same
  // directory and level.
  std::string line = join_arguments(5, argv);
  EXPECT_EQ(line, "-s \"/srv/boot files\" -l 9");
  CommandLine cl = parse_command_line(line);
  EXPECT_EQ(cl.dir, "/srv/boot files");
  EXPECT_EQ(cl.log, "9");
}

TEST(CommandLine, LogLevelFromEnvironment) {
  const struct {
    const char* value;
    int level;
  } cases[] = {{nullptr, 8}, {"12", 12}, {"abc", 0}, {"7x", 7}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    if (c.value)
      setenv("QUILO_LOG", c.value, 1);
    else
      unsetenv("QUILO_LOG");
    EXPECT_EQ(log_level_from_environment(), c.level);
  }
  unsetenv("QUILO_LOG");
}

TEST(CommandLine, WorkingDirectoryPrefersExistingQuiloDir) {
  EXPECT_EQ(choose_working_directory("/tmp", "/"), "/tmp");
  EXPECT_EQ(choose_working_directory("/does/not/exist", "/"), "/");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With no preferred directory and a fallback that does not exist, the process's current
  // directory is expected.
  EXPECT_EQ(choose_working_directory(nullptr, "/does/not/exist"), cwd);
}

}  // namespace
}  // namespace quilo
