// The "." and ".." rule that the FTP server (clamp at the root) and the HTTP server (refuse
// what climbs above the root) share.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/path_layer.h"

namespace quilo {
namespace {

TEST(NormalizeDotSegments, BothPolicies) {
  struct Case {
    const char* name;
    const char* path;
    const char* clamped;  // with AboveRoot::kClamp
    const char* refused;  // with AboveRoot::kRefuse; nullptr: refused
  } cases[] = {
      {"empty", "", "/", "/"},
      {"root", "/", "/", "/"},
      {"dot", ".", "/", "/"},
      {"dot at the root", "/.", "/", "/"},
      {"up at the root", "/..", "/", nullptr},
      {"up from a relative start", "..", "/", nullptr},
      {"down and back up", "/a/..", "/", "/"},
      {"one up too many", "/a/../..", "/", nullptr},
      {"above the root, then down", "/../x", "/x", nullptr},
      {"climb out and back in", "/a/../../a/b", "/a/b", nullptr},
      {"up in the middle", "/a/b/c/../../d", "/a/d", "/a/d"},
      {"dots skipped", "/a/./b/.", "/a/b", "/a/b"},
      {"doubled slashes", "//a//b//", "/a/b", "/a/b"},
      {"trailing slash", "/a/b/", "/a/b", "/a/b"},
      {"trailing up with slash", "/a/b/../", "/a", "/a"},
      {"backslashes", "\\a\\b", "/a/b", "/a/b"},
      {"mixed separators", "/a\\..\\b/c", "/b/c", "/b/c"},
      {"relative stays relative", "a/b", "a/b", "a/b"},
      {"relative dot start", "./a/./b", "a/b", "a/b"},
      {"relative back to nothing", "a/..", "/", "/"},
      {"relative climbs out", "a/../../b", "b", nullptr},
      {"three dots are a name", "/.../x", "/.../x", "/.../x"},
      {"dots inside names", "/..a/b../.x", "/..a/b../.x", "/..a/b../.x"},
      {"encoded dots are names", "/%2e%2e/x", "/%2e%2e/x", "/%2e%2e/x"},
      {"spaces kept", "/a b/ c", "/a b/ c", "/a b/ c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": \"" + c.path + "\"");
    EXPECT_EQ(normalize_dot_segments(c.path, AboveRoot::kClamp), std::string(c.clamped));
    const std::optional<std::string> refused = normalize_dot_segments(c.path, AboveRoot::kRefuse);
    if (c.refused) {
      EXPECT_EQ(refused, std::string(c.refused));
    } else {
      EXPECT_EQ(refused, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quilo
