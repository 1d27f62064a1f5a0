// Files written beside served files: a temporary name that is renamed over the final one, a
// link in the final name's place replaced rather than written through, nothing left behind by
// a discarded write, and the sweep of leftovers that touches only our own names.
#include "tftp/upload_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/temp_dir.h"

namespace quilo::tftp {
namespace {

// Reads the whole file as bytes.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line.
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Counts only the directory's top level; the tests use it to show no temporary file is left.
int entries(const std::string& dir) {
  auto it = std::filesystem::directory_iterator(dir);
  return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(UploadFile, TemporaryNameUntilCommitThenRenamed) {
  test::TempDir d;
  // The old content shows that the final name is untouched until commit.
  spit(d / "f.bin", "old");
  PendingFile f;
  ASSERT_TRUE(f.create(d / "f.bin"));
  EXPECT_TRUE(is_temp_name(f.temp_path()));
  ASSERT_EQ(write(f.fd(), "new content", 11), 11);
  EXPECT_EQ(slurp(d / "f.bin"), "old");
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(slurp(d / "f.bin"), "new content");
  // A single entry means the temporary file was renamed into place, not copied beside it.
  EXPECT_EQ(entries(d.path()), 1);
  struct stat st {};
  ASSERT_EQ(stat((d / "f.bin").c_str(), &st), 0);
  // After commit the file has permission bits 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UploadFile, DiscardedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir d;
  spit(d / "f.bin", "old");
  {
    PendingFile f;
    ASSERT_TRUE(f.create(d / "f.bin"));
    ASSERT_EQ(write(f.fd(), "partial", 7), 7);
  }  // a failed or stopped transfer ends here
  EXPECT_EQ(slurp(d / "f.bin"), "old");
  EXPECT_EQ(entries(d.path()), 1);
}

TEST(UploadFile, LinkInTheFinalPlaceIsReplacedNotFollowed) {
  test::TempDir d;
  ASSERT_EQ(mkdir((d / "root").c_str(), 0755), 0);
  spit(d / "victim", "precious");
  // The final name is a link to a file outside root.
  ASSERT_EQ(symlink((d / "victim").c_str(), (d / "root/dir.txt").c_str()), 0);
  ASSERT_TRUE(replace_file(d / "root/dir.txt", "listing", 7));
  EXPECT_EQ(slurp(d / "victim"), "precious");
  struct stat st {};
  // lstat examines the name itself, showing the link was replaced by a regular file rather than
  // written through.
  ASSERT_EQ(lstat((d / "root/dir.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(d / "root/dir.txt"), "listing");
}

TEST(UploadFile, SweepRemovesOnlyOurLeftovers) {
  test::TempDir d;
  ASSERT_EQ(mkdir((d / "root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "root/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "elsewhere").c_str(), 0755), 0);
  spit(d / "root/.quilo-part-abc123", "x");
  spit(d / "root/sub/.quilo-part-def456", "x");
  spit(d / "root/keep.bin", "x");
  // A name that only resembles the prefix must survive the sweep.
  spit(d / "root/.quilo-partial-not-ours", "x");
  spit(d / "elsewhere/.quilo-part-zzz999", "x");  // reached only through a link
  // The sweep must not follow this link into elsewhere.
  ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "root/link").c_str()), 0);
  std::vector<std::string> removed = remove_leftover_temps(d / "root");
  std::sort(removed.begin(), removed.end());
  // The sweep returns full paths, in no fixed order, so they are sorted before comparing.
  EXPECT_EQ(removed, (std::vector<std::string>{d / "root/.quilo-part-abc123", d / "root/sub/.quilo-part-def456"}));
  EXPECT_TRUE(std::filesystem::exists(d / "root/keep.bin"));
  EXPECT_TRUE(std::filesystem::exists(d / "root/.quilo-partial-not-ours"));
  EXPECT_TRUE(std::filesystem::exists(d / "elsewhere/.quilo-part-zzz999"));
}

TEST(UploadFile, TempNames) {
  struct Case {
    const char* path;
    bool temp;
  } cases[] = {{".quilo-part-x1y2z3", true}, {"/srv/tftp/a/.quilo-part-x1y2z3", true}, {"a\\.quilo-part-1", true},
               {"quilo-part-1", false},      {"/srv/.quilo-part-/x", false},          {"f.bin", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_temp_name(c.path), c.temp);
  }
}

}  // namespace
}  // namespace quilo::tftp
