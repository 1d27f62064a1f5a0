// The embedded boot-manager archive holds QuiloPENet.exe for both processors as Quilo1.tmp
// (32-bit) and Quilo2.tmp (64-bit), at its root: the WDS injection finds them with
// "^Quilo.*", the loader unpack with "^BM.*" leaves them out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "binl/bm_archive.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The PE machine field: 0x14C i386, 0x8664 x86-64; 0 when the bytes are no PE image.
unsigned pe_machine(const std::string& b) {
  if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) return 0;
  size_t pe = static_cast<unsigned char>(b[0x3C]) | static_cast<unsigned char>(b[0x3D]) << 8 |
              static_cast<unsigned char>(b[0x3E]) << 16 | size_t(static_cast<unsigned char>(b[0x3F])) << 24;
  if (pe + 6 > b.size() || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
  return static_cast<unsigned char>(b[pe + 4]) | static_cast<unsigned char>(b[pe + 5]) << 8;
}

using quilo::test::TempDir;

TEST(PenetArchive, CarriesBothBuildsAtItsRoot) {
  TempDir dir;
  ASSERT_EQ(quilo::binl::extract_archive(quilo::binl::embedded_bm_archive(), "^Quilo.*", true,
                                         dir.path(), false),
            0);
  const struct {
    const char* member;
    const char* build;
    unsigned machine;
  } cases[] = {{"Quilo1.tmp", QUILO_PENET_EXE32, 0x14C}, {"Quilo2.tmp", QUILO_PENET_EXE64, 0x8664}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::string got = slurp(dir / c.member);
    EXPECT_EQ(pe_machine(got), c.machine);
    EXPECT_EQ(got, slurp(c.build));
  }
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 2u);

  // The loader unpack leaves them out.
  TempDir loaders;
  ASSERT_EQ(quilo::binl::extract_archive(quilo::binl::embedded_bm_archive(), "^BM.*", true,
                                         loaders.path(), true),
            0);
  EXPECT_FALSE(fs::exists(loaders / "Quilo1.tmp"));
  EXPECT_FALSE(fs::exists(loaders / "Quilo2.tmp"));
  EXPECT_TRUE(fs::exists(loaders / "BM"));
}

}  // namespace
