/*
 * Exercises resolve_below_root, which maps a name using backslashes or slashes and any letter case
 * onto the real spelling of a path under a root, and path_inside_root, which checks whether a path
 * stays inside the root once symbolic links are followed. The fixture builds the same tree before
 * each test, including links out of the root and a sibling whose name extends the root's, and
 * clears the path cache so listings from earlier tests cannot answer lookups. The last test checks
 * that cached directory listings stay correct under concurrent lookups and follow later changes.
 */
#include "platform/path_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"

namespace quilo {
namespace {

// An ASSERT failure inside this void helper returns only from the helper, not from the test that
// called it.
void touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// root/            boot/bcd  Dir/Sub/file.txt  Mixed  mixed
//                  esc -> /   up -> ..   inner -> Dir   dangling -> /nonexistent...
// rootX/secret     (a sibling whose name starts with the root's)
class PathLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.path().empty());
    root_ = base_ / "root";
    for (const char* d : {"", "/boot", "/Dir", "/Dir/Sub"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
    // rootX shares the root's name as a prefix, so a plain string prefix check would wrongly treat
    // rootX/secret as inside.
    ASSERT_EQ(mkdir((root_ + "X").c_str(), 0755), 0);
    touch(root_ + "X/secret");
    touch(root_ + "/boot/bcd");
    touch(root_ + "/Dir/Sub/file.txt");
    touch(root_ + "/Mixed");
    touch(root_ + "/mixed");
    ASSERT_EQ(symlink("/", (root_ + "/esc").c_str()), 0);
    ASSERT_EQ(symlink("..", (root_ + "/up").c_str()), 0);
    ASSERT_EQ(symlink("Dir", (root_ + "/inner").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent-quilo-target/x", (root_ + "/dangling").c_str()), 0);
    // Clears listings that the shared cache may still hold from an earlier test's tree.
    path_cache_clear();
  }

  test::TempDir base_;
  std::string root_;
};

// Names may use either separator, dot components and repeated separators; an existing file with
// the exact spelling is preferred, otherwise the first match in byte order ("Mixed" before
// "mixed"); missing parts keep the spelling given, with exists false but inside true; a ".."
// component or a link leading out of the root makes inside false.
TEST_F(PathLayer, ResolvesNamesBelowTheRoot) {
  struct Case {
    const char* name;
    const char* want;  // below the root
    bool exists;
    bool inside;
  } cases[] = {
      {"\\Boot\\BCD", "/boot/bcd", true, true},
      {"boot\\bcd", "/boot/bcd", true, true},
      {"BOOT/BCD", "/boot/bcd", true, true},
      {"/boot/bcd", "/boot/bcd", true, true},
      {".\\boot\\.\\\\bcd", "/boot/bcd", true, true},
      {"dir\\SUB\\FILE.TXT", "/Dir/Sub/file.txt", true, true},
      {"", "", true, true},
      {"mixed", "/mixed", true, true},         // exact spelling first
      {"MIXED", "/Mixed", true, true},         // else the first in name order
      {"\\Boot\\New\\File.TXT", "/boot/New/File.TXT", false, true},
      {"dir\\sub\\Missing\\BCD", "/Dir/Sub/Missing/BCD", false, true},
      {"boot\\bcd\\under_a_file", "/boot/bcd/under_a_file", false, true},
      {"INNER\\sub\\file.txt", "/inner/Sub/file.txt", true, true},
      {"..\\rootX\\secret", "/../rootX/secret", false, false},
      {"boot\\..\\boot\\bcd", "/boot/../boot/bcd", false, false},
      {"esc\\etc", "/esc/etc", true, false},
      {"esc\\nonexistent-quilo-name", "/esc/nonexistent-quilo-name", false, false},
      {"up\\rootX\\secret", "/up/rootX/secret", true, false},
      {"dangling", "/dangling", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedPath r = resolve_below_root(root_, c.name);
    EXPECT_EQ(r.path, root_ + c.want);
    EXPECT_EQ(r.exists, c.exists);
    EXPECT_EQ(r.inside, c.inside);
  }
  // A NUL would cut the path that is opened short of the path that was checked.
  ResolvedPath nul = resolve_below_root(root_, std::string_view("boot\0evil", 9));
  EXPECT_FALSE(nul.inside);
  EXPECT_FALSE(nul.exists);
  // A root given with a trailing slash gives the same paths.
  EXPECT_EQ(resolve_below_root(root_ + "/", "BOOT\\BCD").path, root_ + "/boot/bcd");
}

// Links are followed only in the part of the path that exists, while ".." in the missing part is
// still resolved, so climbing out through a name that does not yet exist is caught.
TEST_F(PathLayer, InsideRootFollowsLinksOfTheExistingPart) {
  struct Case {
    const char* name;
    std::string path;
    bool inside;
  } cases[] = {
      {"root itself", root_, true},
      {"file", root_ + "/boot/bcd", true},
      {"not yet existing", root_ + "/boot/new/deeper", true},
      {"link inside", root_ + "/inner/Sub", true},
      {"sibling sharing the prefix", root_ + "X/secret", false},
      {"sibling not existing", root_ + "X/new", false},
      {"link to /", root_ + "/esc/etc", false},
      {"link to the parent", root_ + "/up/rootX", false},
      {"dangling link", root_ + "/dangling", false},
      {"climbing in the missing part", root_ + "/new/../../rootX/new", false},
      {"climbing in the existing part", root_ + "/boot/../../rootX", false},
      {"climbing back in", root_ + "/boot/../Dir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_inside_root(root_, c.path), c.inside);
  }
}

TEST_F(PathLayer, CachedListingsFollowDirectoryChanges) {
  // Listings of directories changed in the last seconds are not kept, so let the tree age.
  std::vector<std::string> dirs;
  for (int i = 0; i < 300; ++i) {
    dirs.push_back(root_ + "/Many" + std::to_string(i));
    ASSERT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
    touch(dirs.back() + "/Name");
  }
  // Directories changed in the last seconds are not cached, so the 2.2 s sleep lets these 300
  // become cacheable.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round)
        for (int i = t; i < 300; i += 2) {
          ResolvedPath r = resolve_below_root(root_, "many" + std::to_string(i) + "\\NAME");
          if (!r.exists || r.path != dirs[static_cast<size_t>(i)] + "/Name") ++wrong;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_FALSE(resolve_below_root(root_, "many0\\OTHER").exists);
  // many0 was already listed above, so this new file must be found despite the earlier listing.
  touch(dirs[0] + "/other");
  EXPECT_EQ(resolve_below_root(root_, "many0\\OTHER").path, dirs[0] + "/other");
  // A removed file must likewise stop being found.
  ASSERT_EQ(unlink((dirs[1] + "/Name").c_str()), 0);
  EXPECT_FALSE(resolve_below_root(root_, "many1\\NAME").exists);
}

}  // namespace
}  // namespace quilo
