// WIM reading, extraction and update over WIMs captured from small trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "formats/wim_image.h"
#include "platform/temp_dir.h"
#include "wim_fixture.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Two images: a 32-bit setup image and a 64-bit PE image (the boot image), each with its own
// boot-program stand-ins.
class WimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    test::make_pe_tree(dir / "one", "one");
    test::make_pe_tree(dir / "two", "two");
    write_text(dir / "two/Windows/System32/drivers/only_two.sys", "driver");
    // Each spec is tree, NAME, WINDOWS/ARCH, then major and minor version: image 1 gets arch 0 and
    // 6.1, image 2 gets arch 9 and 10.0. The trailing 2 makes image 2 the boot image.
    ASSERT_TRUE(test::make_wim(wim, {{dir / "one", "Windows Setup x86", 0, 6, 1},
                                     {dir / "two", "Microsoft Windows PE (amd64)", 9, 10, 0}},
                               2));
    fs::create_directories(out);
  }
  test::TempDir dir;
  // Declared after dir so that dir is constructed first, since both paths are built from it.
  std::string wim = dir / "boot.wim";
  std::string out = dir / "out";
};

TEST_F(WimTest, InfoGivesBootIndexAndImageProperties) {
  std::string error;
  auto info = read_wim_info(wim, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->boot_index, 2u);
  ASSERT_EQ(info->images.size(), 2u);
  EXPECT_EQ(info->images[0].name, "Windows Setup x86");
  EXPECT_EQ(info->images[0].arch, 0);
  EXPECT_EQ(info->images[0].major, 6);
  EXPECT_EQ(info->images[0].minor, 1);
  EXPECT_EQ(info->images[1].arch, 9);
  EXPECT_EQ(info->images[1].major, 10);
  EXPECT_EQ(info->images[1].minor, 0);
  // The boot image's arch 9 maps to kProcX64, as processor_bit confirms below.
  EXPECT_EQ(wim_boot_processor(wim), kProcX64);
}

TEST_F(WimTest, AbsentPropertiesAndUnreadableFiles) {
  const std::string bare = dir / "bare.wim";
  // An empty name and -1 values leave every property unset, and boot index 0 skips the --boot
  // call.
  ASSERT_TRUE(test::make_wim(bare, {{dir / "one", "", -1, -1, -1}}, 0));
  auto info = read_wim_info(bare);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->boot_index, 0u);
  ASSERT_EQ(info->images.size(), 1u);
  EXPECT_EQ(info->images[0].arch, -1);
  EXPECT_EQ(info->images[0].major, -1);
  EXPECT_EQ(wim_boot_processor(bare), 0u) << "no boot image";

  // A file that exists but holds 4096 bytes of text, beside one that does not exist: both must
  // fail with a message and give processor 0.
  write_text(dir / "junk.wim", std::string(4096, 'x'));
  for (const std::string& p : {dir / "junk.wim", dir / "missing.wim"}) {
    SCOPED_TRACE(p);
    std::string error;
    EXPECT_FALSE(read_wim_info(p, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(wim_boot_processor(p), 0u);
  }
}

TEST(WimProcessor, ArchValues) {
  EXPECT_EQ(processor_bit(0), kProcX86);
  EXPECT_EQ(processor_bit(9), kProcX64);
  // Only arch values 0, 9 and 6 map to a processor bit; others, unset -1 included, give 0.
  EXPECT_EQ(processor_bit(6), kProcIa64);
  EXPECT_EQ(processor_bit(5), 0u);
  EXPECT_EQ(processor_bit(-1), 0u);
}

TEST_F(WimTest, ExtractsOneItemByPathWithoutRegardToCase) {
  write_text(out + "/pxeboot.n12", "old");
  std::string error;
  // Items take the form "<image index>\<path>" with backslashes, and the path matches the image's
  // names without regard to case. The stale pxeboot.n12 already in out is replaced.
  auto p = wim_extract_item(wim, "2\\windows\\boot\\pxe\\PXEBOOT.N12", out, &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(*p, out + "/pxeboot.n12") << "placed under its name in the image, without directories";
  EXPECT_EQ(read_text(*p), "pxeboot two");
  EXPECT_EQ(read_text(*wim_extract_item(wim, "1\\Windows\\Boot\\PXE\\pxeboot.n12", out)), "pxeboot one");
  // Refused: a file only image 2 has, asked of image 1; an image index that does not exist; a
  // non-numeric or missing index; a directory; an index with no path.
  for (const std::string item : {"1\\Windows\\System32\\drivers\\only_two.sys", "3\\Windows\\Boot\\PXE\\pxeboot.n12",
                                 "x\\Windows\\Boot\\PXE\\pxeboot.n12", "\\Windows\\Boot\\PXE\\pxeboot.n12",
                                 "2\\Windows\\Boot\\PXE", "2"}) {
    SCOPED_TRACE(item);
    std::string e;
    EXPECT_FALSE(wim_extract_item(wim, item, out, &e));
    EXPECT_FALSE(e.empty());
  }
  // Nothing but the extracted files is left in the destination.
  std::vector<std::string> names;
  // Failed extractions must leave nothing behind, so only the one extracted file remains in out.
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pxeboot.n12"});
}

TEST_F(WimTest, ExtractsItemsMatchingAPattern) {
  std::string error;
  // Patterns are regular expressions over the same "<index>\<path>" form; the doubled backslashes
  // in the C++ literal give a regex matching one backslash. Despite its mixed case, PXEBOOT.n12
  // matches the file in both images, and only one path is returned.
  auto w = wim_extract_matching(wim, "\\\\PXEBOOT.n12$", out, &error);
  ASSERT_EQ(w.size(), 1u) << error;
  EXPECT_EQ(read_text(w[0]), "pxeboot one") << "the first image's file wins";

  // Anchoring on "2\" limits matches to image 2's Windows\Boot subtree, which holds three files;
  // the extraction overwrites out, so bootmgr.exe now holds image 2's text.
  w = wim_extract_matching(wim, "^2\\\\windows\\\\boot\\\\", out, &error);
  std::vector<std::string> names;
  for (const auto& p : w) names.push_back(fs::path(p).filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bootmgfw.efi", "bootmgr.exe", "pxeboot.n12"}));
  EXPECT_EQ(read_text(out + "/bootmgr.exe"), "bootmgr two");

  // No match and a malformed pattern both yield an empty list with an error.
  for (const char* pattern : {"\\\\nothing\\.here$", "(unclosed"}) {
    SCOPED_TRACE(pattern);
    std::string e;
    EXPECT_TRUE(wim_extract_matching(wim, pattern, out, &e).empty());
    EXPECT_FALSE(e.empty());
  }
}

TEST(WimItemRule, AddedUpdatedDeclined) {
  struct Case {
    const char* name;
    // in_image is the image's state at the path (present, directory, size); same_bytes is what the
    // compare callback will answer.
    WimPathState in_image;
    bool item_directory;
    uint64_t item_size;
    bool same_bytes;
    WimItemOutcome want;
  } cases[] = {
      {"absent file", {false, false, 0}, false, 10, false, WimItemOutcome::kAdded},
      {"absent directory", {false, false, 0}, true, 0, false, WimItemOutcome::kAdded},
      {"same file", {true, false, 10}, false, 10, true, WimItemOutcome::kDeclined},
      {"same size, other bytes", {true, false, 10}, false, 10, false, WimItemOutcome::kUpdated},
      {"other size", {true, false, 11}, false, 10, true, WimItemOutcome::kUpdated},
      {"directory there", {true, true, 0}, true, 0, false, WimItemOutcome::kDeclined},
      {"file over a directory", {true, true, 0}, false, 10, false, WimItemOutcome::kDeclined},
      {"directory over a file", {true, false, 10}, true, 0, false, WimItemOutcome::kDeclined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto same = [&] { ++asked; return c.same_bytes; };
    EXPECT_EQ(wim_item_outcome(c.in_image, c.item_directory, c.item_size, same), c.want);
    // The callback may run at most once, and only when a file replaces a file of the same size.
    EXPECT_LE(asked, (c.in_image.present && !c.in_image.directory && !c.item_directory &&
                      c.in_image.size == c.item_size) ? 1 : 0)
        << "the bytes are compared only for a file of the same size";
  }
}

TEST_F(WimTest, UpdateCopyAddsReplacesAndDeclines) {
  write_text(dir / "add/QuiloPENet.exe", "client");
  write_text(dir / "add/same.exe", "shell two");
  write_text(dir / "add/other.exe", "shell 2wo");  // same size, other bytes
  fs::create_directories(dir / "add/emptydir");
  // A read-only source checks that the copy written to dest is left writable.
  chmod(wim.c_str(), 0444);
  const std::string dest = dir / "QuiloBoot.wim";
  write_text(dest, "an older copy");
  // Each item is the local source, the path inside the image, and whether it is a directory; the
  // second names winpeshl.exe in another case and holds identical bytes.
  const std::vector<WimUpdateItem> items = {
      {dir / "add/QuiloPENet.exe", "\\Windows\\System32\\QuiloPENet.exe", false},
      {dir / "add/same.exe", "\\windows\\system32\\WINPESHL.EXE", false},
      {dir / "add/other.exe", "\\Windows\\Boot\\PXE\\bootmgr.exe", false},
      {dir / "add/emptydir", "\\Deep\\New\\Dir", true},
      {dir / "add/emptydir", "\\Windows\\Boot", true},
      {dir / "add/same.exe", "\\Windows\\Boot\\EFI", false},
  };
  std::vector<WimItemOutcome> outcomes;
  std::string error;
  ASSERT_TRUE(wim_update_copy(wim, dest, 2, items, &outcomes, &error)) << error;
  // Outcomes follow the items in order. The new file is added and the identical file declined. The
  // differing file is updated. The new directory path is added, the existing directory declined,
  // and the file over a directory declined.
  EXPECT_EQ(outcomes, (std::vector<WimItemOutcome>{WimItemOutcome::kAdded, WimItemOutcome::kDeclined,
                                                   WimItemOutcome::kUpdated, WimItemOutcome::kAdded,
                                                   WimItemOutcome::kDeclined, WimItemOutcome::kDeclined}));
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "read-only cleared on the copy";
  // The update works through dest.quilo-new, which must be gone once dest is replaced.
  EXPECT_FALSE(fs::exists(dest + ".quilo-new"));

  auto info = read_wim_info(dest);
  ASSERT_TRUE(info);
  // The boot index carries over to the copy.
  EXPECT_EQ(info->boot_index, 2u);
  EXPECT_EQ(read_text(*wim_extract_item(dest, "2\\Windows\\System32\\QuiloPENet.exe", out)), "client");
  EXPECT_EQ(read_text(*wim_extract_item(dest, "2\\Windows\\Boot\\PXE\\bootmgr.exe", out)), "shell 2wo");
  EXPECT_EQ(read_text(*wim_extract_item(dest, "1\\Windows\\Boot\\PXE\\bootmgr.exe", out)), "bootmgr one")
      << "other images untouched";
  EXPECT_FALSE(wim_extract_item(dest, "1\\Windows\\System32\\QuiloPENet.exe", out));
  // wimlib-imagex dir succeeds only if the added directory path exists in image 2.
  EXPECT_TRUE(test::run_program({"wimlib-imagex", "dir", dest, "2", "--path=/Deep/New/Dir"}));
  EXPECT_EQ(read_text(*wim_extract_item(wim, "2\\Windows\\Boot\\PXE\\bootmgr.exe", out)), "bootmgr two")
      << "the source stays as it was";
}

TEST_F(WimTest, FailedUpdateLeavesTheOlderCopy) {
  const std::string dest = dir / "QuiloBoot.wim";
  write_text(dest, "an older copy");
  std::vector<WimItemOutcome> outcomes;
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {wim, dir / "missing/file"}, {dir / "missing.wim", dir / "one/Windows/System32/winpeshl.exe"}}) {
    SCOPED_TRACE(c.first + " with " + c.second);
    std::string error;
    EXPECT_FALSE(wim_update_copy(c.first, dest, 2, {{c.second, "\\x.exe", false}}, &outcomes, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_text(dest), "an older copy");
    EXPECT_FALSE(fs::exists(dest + ".quilo-new"));
  }
  std::string error;
  // Image 7 does not exist in the two-image WIM, so the update must fail.
  EXPECT_FALSE(wim_update_copy(wim, dest, 7, {{dir / "one/Windows/System32/winpeshl.exe", "\\x.exe", false}},
                               &outcomes, &error))
      << "no image 7";
  EXPECT_EQ(read_text(dest), "an older copy");
}

}  // namespace
}  // namespace quilo
