// The BINL run over a temporary TFTP root: what an empty repository gets, that a second run
// rewrites nothing, what a lost stamp forces, how faults are reported, and the boot-file
// table refresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "binl/binl_files.h"
#include "binl/binl_run.h"
#include "binl/menu_file.h"
#include "platform/log_sink.h"
#include "platform/temp_dir.h"

namespace quilo::binl {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree. The TFTP root and the scratch directory are siblings under one
// temporary base, so files written to the scratch directory never appear in a snapshot or
// emptiness check of the root.
struct TempRoot {
  TempRoot() {
    base = dir.path();
    root = base + "/root";
    temp = base + "/temp";
    fs::create_directories(root);
    fs::create_directories(temp);
  }
  // Creates any missing parent folders first and writes in binary mode, so CRLF line ends in
  // fixtures reach the disk unchanged.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << text;
  }
  // Returns the whole file as bytes. A missing file gives an empty string, and several checks rely
  // on that instead of testing for existence.
  std::string read(const std::string& rel) const {
    std::ifstream f(root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  quilo::test::TempDir dir;
  std::string base, root, temp;
};

// Runs one binl_prepare pass in its constructor, with TFTP on and boot-manager mode 1 by default.
// It keeps the log, held files, outcome and return code for the test to inspect. A test reruns the
// preparation by building another BinlPass on the same root.
struct BinlPass {
  explicit BinlPass(const TempRoot& t, bool tftp = true, int bm_mode = 1) {
    RunInputs in;
    in.root = t.root;
    in.tftp_enabled = tftp;
    in.computer = "TESTHOST";
    in.temp_dir = t.temp;
    in.archive = embedded_bm_archive();
    in.bm_mode = bm_mode;
    // The collector is installed only for the duration of the call and the earlier sink is put
    // back, so each pass's log holds just its own lines.
    LogSink* old = set_process_log(&log);
    result = binl_prepare(in, held, &outcome);
    set_process_log(old);
  }
  // Counts log entries that contain the substring. An entry is counted once even when the
  // substring occurs in it several times.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& e : log.entries) n += e.text.find(part) != std::string::npos;
    return n;
  }
  LogCollector log;
  HeldFiles held;
  RunOutcome outcome;
  int result = -1;
};

// Every file below root with its modification time and bytes.
std::map<std::string, std::pair<int64_t, std::string>> snapshot(const std::string& root) {
  // Keys are full paths and times are whole nanoseconds (seconds times one billion plus the
  // nanosecond part). Comparing two snapshots therefore catches an added or removed file, a
  // content change, or a rewrite with identical bytes.
  std::map<std::string, std::pair<int64_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    stat(e.path().c_str(), &st);
    std::ifstream f(e.path(), std::ios::binary);
    out[e.path().string()] = {st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                              std::string(std::istreambuf_iterator<char>(f), {})};
  }
  return out;
}

// An asset description with CRLF lines that declares a kernel for BIOS and EFI64 only. $HEAD_DIR$
// and $head_dir$ are both filled with the asset's folder name, so under NWA_PXE/deb each becomes
// deb.
const char kAsset[] =
    "[PXEQUILO_MENU_ENTRY]\r\nasset=Debian\r\nplatform=x86_64\r\n"
    "kernel_bios=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\nappend_bios=console=ttyS0 m=$head_dir$\r\n"
    "kernel_efi64=::NWA_PXE/$HEAD_DIR$/vmlinuz\r\nappend_efi64=console=ttyS0\r\n";

// A run over a root with no assets still lays out all three loader trees and writes the stamp,
// licence and readme files. It warns exactly once per platform that no assets were found.
TEST(BinlRun, EmptyRepositoryGetsTheWholeLayout) {
  TempRoot t;
  BinlPass r(t);
  ASSERT_EQ(r.result, 0);
  for (const char* p : {"BIOS", "EFI32", "EFI64"}) {
    SCOPED_TRACE(p);
    const std::string dir = std::string("BM/PXEQUILO/") + p;
    const std::string menu = t.read(dir + "/pxequilo.cfg/menu.def");
    EXPECT_NE(menu.find(std::string("Menu definition (") + p + ")"), std::string::npos);
    const std::string f1 = t.read(dir + "/pxequilo.cfg/F1");
    ASSERT_EQ(f1.size(), 445u);
    EXPECT_EQ(f1.substr(0, 2), "\x19\x0c");
    EXPECT_EQ(t.read(dir + "/pxelinux.cfg/default"), "UI vesamenu.c32 pxequilo.cfg/menu.def\r\n");
    EXPECT_EQ(r.count(std::string("BINL Warn: Quilo assets not found when creating ") + t.root + "/" + dir), 1);
  }
  EXPECT_EQ(t.read("astamp.dat").size(), 4u);
  EXPECT_FALSE(t.read("QuiloEULA.txt").empty());
  for (const char* c : {"WIA_RIS", "WIA_WDS", "NWA_PXE"}) EXPECT_FALSE(t.read(std::string(c) + "/QuiloReadme.txt").empty());
  for (const char* f : {"BIOS/pxequilo.0", "BIOS/ldlinux.c32", "BIOS/vesamenu.c32", "BIOS/libcom32.c32",
                        "BIOS/libutil.c32", "BIOS/pxechn.c32", "BIOS/pxechain.cbt", "BIOS/memdisk", "BIOS/mboot.c32",
                        "BIOS/chain.c32", "EFI32/pxequilo.efi", "EFI32/ldlinux.e32", "EFI64/pxequilo.efi",
                        "EFI64/ldlinux.e64", "EFI64/vesamenu.c32", "EFI64/libcom32.c32", "EFI64/libutil.c32"}) {
    SCOPED_TRACE(f);
    EXPECT_GT(t.read(std::string("BM/PXEQUILO/") + f).size(), 1000u);
  }
  // The Microsoft boot-manager folders are created even though nothing is put in them.
  EXPECT_TRUE(fs::is_directory(t.root + "/BM/MICROSOFT/EFI32"));
  EXPECT_TRUE(fs::is_directory(t.root + "/BM/MICROSOFT/EFI64"));
  for (const auto& h : r.held) (void)h;
  EXPECT_TRUE(r.held[9].valid());
  EXPECT_FALSE(r.held[10].valid());
  // The closing line is logged exactly once per run.
  EXPECT_EQ(r.count("Preparation/Maintenance procedures \"End\""), 1);
}

TEST(BinlRun, SecondRunRewritesNothingAndALostStampEditsEveryMenu) {
  TempRoot t;
  t.write("NWA_PXE/deb/QuiloAsset.inf", kAsset);
  { BinlPass first(t); ASSERT_EQ(first.result, 0); }
  const std::string bios = t.read("BM/PXEQUILO/BIOS/pxequilo.cfg/menu.def");
  // Both placeholders were replaced with deb and the entry is numbered 1. The EFI32 menu gets no
  // entry because the asset gives no EFI32 kernel.
  EXPECT_NE(bios.find("LABEL   NWA_PXE\\deb\\\r\n   menu label   ^  1) Debian, x86_64\r\n"
                      "   kernel       ::NWA_PXE/deb/vmlinuz\r\n   append       console=ttyS0 m=deb\r\n"),
            std::string::npos);
  EXPECT_EQ(t.read("BM/PXEQUILO/EFI32/pxequilo.cfg/menu.def").find("NWA_PXE"), std::string::npos);
  // Byte 416 of the per-asset data file is set by the run that first sees the asset. The next run
  // clears it, as the check after the second pass shows.
  EXPECT_EQ(t.read("NWA_PXE/deb/_QUILO_/QuiloBINL.dat")[416], 1);
  {
    BinlPass second(t);  // the fresh mark of the new asset file is cleared, nothing else changes
    ASSERT_EQ(second.result, 0);
    // Clearing that mark alone must not count as a change or edit any menu.
    EXPECT_FALSE(second.outcome.changed);
    EXPECT_EQ(second.count("Edited"), 0);
  }
  EXPECT_EQ(t.read("NWA_PXE/deb/_QUILO_/QuiloBINL.dat")[416], 0);
  const auto before = snapshot(t.root);
  // The 20 ms pause makes any rewrite by the third pass show a later modification time, so an
  // equal snapshot proves nothing was touched.
  usleep(20000);
  {
    BinlPass third(t);
    ASSERT_EQ(third.result, 0);
    EXPECT_EQ(third.count("Created"), 0);
    EXPECT_EQ(third.count("Edited"), 0);
  }
  EXPECT_EQ(snapshot(t.root), before);

  // Without the stamp file all three menus are edited again, yet the BIOS menu comes out byte for
  // byte the same. The stamp is rewritten, so the following pass edits nothing.
  fs::remove(t.root + "/astamp.dat");
  BinlPass lost(t);
  ASSERT_EQ(lost.result, 0);
  EXPECT_EQ(lost.count("BINL Inf: Edited\t\t\tOK, "), 3);
  EXPECT_EQ(t.read("BM/PXEQUILO/BIOS/pxequilo.cfg/menu.def"), bios);
  EXPECT_EQ(t.read("astamp.dat").size(), 4u);
  BinlPass after(t);
  EXPECT_EQ(after.count("Edited"), 0);
}

// Renaming a folder to Off_ keeps its label but hides it and renumbers the rest, and removing a
// folder drops its label. Having both a and Off_a makes the pass return -1 and deletes the BIOS
// menu.
TEST(BinlRun, RepositoryChangesReachTheMenus) {
  TempRoot t;
  t.write("NWA_PXE/a/QuiloAsset.inf", kAsset);
  t.write("NWA_PXE/b/QuiloAsset.inf", kAsset);
  { BinlPass r(t); }
  const std::string menu = "BM/PXEQUILO/BIOS/pxequilo.cfg/menu.def";
  EXPECT_NE(t.read(menu).find("^  2) Debian"), std::string::npos);
  fs::rename(t.root + "/NWA_PXE/a", t.root + "/NWA_PXE/Off_a");
  { BinlPass r(t); EXPECT_EQ(r.count("Edited"), 3); }
  EXPECT_NE(t.read(menu).find("LABEL   NWA_PXE\\a\\\r\n   menu hide\r\n"), std::string::npos);
  EXPECT_NE(t.read(menu).find("NWA_PXE\\b\\\r\n   menu label   ^  1)"), std::string::npos);
  fs::remove_all(t.root + "/NWA_PXE/b");
  { BinlPass r(t); }
  EXPECT_EQ(t.read(menu).find("NWA_PXE\\b\\"), std::string::npos);
  // Both a and off_a: the menus cannot be edited, the run aborts and the menu goes.
  t.write("NWA_PXE/a/QuiloAsset.inf", kAsset);
  BinlPass both(t);
  EXPECT_EQ(both.result, -1);
  EXPECT_EQ(both.count("BINL Err: ABORT, \\NWA_PXE contains both \"a\" and its off_ version"), 1);
  EXPECT_FALSE(fs::exists(t.root + "/" + menu));
}

TEST(BinlRun, FaultsAreReported) {
  TempRoot t;
  // A folder name with a space is skipped. An asset file without platform is reported and gets no
  // data file. A folder without QuiloAsset.inf is not treated as an asset at all. The pass still
  // returns 0.
  t.write("NWA_PXE/with space/QuiloAsset.inf", kAsset);
  t.write("NWA_PXE/bad/QuiloAsset.inf", "[PXEQUILO_MENU_ENTRY]\nasset=A\n");
  t.write("NWA_PXE/notasset/readme", "x");
  BinlPass r(t);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.count("BINL Err: Head dir \"" + t.root + "/NWA_PXE/with space\" contains spaces and/or invalid "
                    "characters; Skipped"), 1);
  EXPECT_EQ(r.count("BINL Err: \"platform\" not defined in " + t.root + "/NWA_PXE/bad/QuiloAsset.inf"), 1);
  EXPECT_FALSE(fs::exists(t.root + "/NWA_PXE/bad/_QUILO_/QuiloBINL.dat"));
  EXPECT_FALSE(fs::exists(t.root + "/NWA_PXE/notasset/_QUILO_"));
  EXPECT_EQ(r.outcome.counts[2], 0);
}

TEST(BinlRun, TftpOffAbortsBeforeWritingAnything) {
  TempRoot t;
  // With TFTP off the pass returns -1 and the root is still empty, so the check happens before any
  // file is created.
  BinlPass r(t, false);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.count("BINL Err: ABORT, Quilo's TFTP service is Off"), 1);
  EXPECT_TRUE(fs::is_empty(t.root));
}

// Mode 1 never looks for the Microsoft managers. In mode 3 only the missing EFI32 copy is warned
// about, and clear_missing_slots then zeroes exists for slot 6 while slots 0, 7 and 9 keep theirs.
TEST(BinlRun, MissingMicrosoftBootManagerMarksItsSlots) {
  TempRoot t;
  {
    BinlPass mode1(t);
    EXPECT_EQ(mode1.count("Unavailable Boot Manager"), 0);  // mode 1 never looks at them
  }
  t.write("BM/MICROSOFT/EFI64/bootmgfw.efi", "MZ");
  // With its reference copy: copy maintenance deletes an unedited-looking copy that has none.
  t.write("BM/MICROSOFT/EFI64/bootmgfw.efi.org", "MZ");
  BinlPass mode3(t, true, 3);
  ASSERT_EQ(mode3.result, 0);
  EXPECT_EQ(mode3.count("BINL Warn: Unavailable Boot Manager " + t.root + "/BM/MICROSOFT/EFI32/bootmgfw.efi"), 1);
  EXPECT_EQ(mode3.count("Unavailable Boot Manager"), 1);
  dhcp::BootFileEntry boot[dhcp::kArchSlots] = {};
  for (auto& e : boot) e.exists = 1;
  clear_missing_slots(mode3.outcome, boot);
  EXPECT_EQ(uint32_t{boot[6].exists}, 0u);
  EXPECT_EQ(uint32_t{boot[7].exists}, 1u);
  EXPECT_EQ(uint32_t{boot[9].exists}, 1u);
  EXPECT_EQ(uint32_t{boot[0].exists}, 1u);
}

TEST(BinlRun, BootTablesRefresh) {
  TempRoot t;
  // 1025 bytes on disk; after the refresh the slot reads 3 blocks where it started at 77.
  t.write("BM/PXEQUILO/BIOS/pxequilo.0", std::string(1025, 'x'));
  dhcp::BootFileEntry boot[dhcp::kArchSlots] = {};
  dhcp::BootFileEntry opt67[dhcp::kArchSlots] = {};
  auto set = [](dhcp::BootFileEntry& e, const char* name) {
    snprintf(e.name, sizeof e.name, "%s", name);
    e.declared = 1;
    e.exists = 1;
    e.blocks = 77;
  };
  set(boot[0], "\\bm\\pxequilo\\bios\\PXEQUILO.0");
  set(boot[7], "\\BM\\PXEQUILO\\EFI64\\pxequilo.efi");
  set(boot[9], "..\\..\\etc\\passwd");
  set(opt67[0], "x");
  set(opt67[7], "y");
  // Each option-67 slot ends up with the same exists and blocks as the boot slot of the same
  // index, whatever its own name: x and y are not files in the root.
  refresh_boot_tables(t.root, boot, opt67);
  EXPECT_EQ(uint32_t{boot[0].exists}, 1u);
  EXPECT_EQ(uint32_t{boot[0].blocks}, 3u);
  EXPECT_EQ(uint32_t{opt67[0].exists}, 1u);
  EXPECT_EQ(uint32_t{opt67[0].blocks}, 3u);
  // Slot 7 names a file that was never written and slot 9 a path leading out of the root with ..,
  // and both end with exists cleared.
  EXPECT_EQ(uint32_t{boot[7].exists}, 0u);
  EXPECT_EQ(uint32_t{opt67[7].exists}, 0u);
  EXPECT_EQ(uint32_t{boot[9].exists}, 0u);
  EXPECT_EQ(uint32_t{boot[1].exists}, 0u);  // undeclared slots are left as they are
}

}  // namespace
}  // namespace quilo::binl
