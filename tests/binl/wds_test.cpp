// WIA_WDS assets: the type decision, the header fields, the injection list, and whole
// preparations of type 0, 1 and 2 head directories made from small captured WIMs.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "binl/asset_file.h"
#include "binl/binl_files.h"
#include "binl/wds_asset.h"
#include "binl/wds_injection.h"
#include "binl/wds_type.h"
#include "platform/log_sink.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "formats/wim_fixture.h"

namespace quilo::binl {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A 7z archive in memory holding the two client builds as the program's archive does.
std::vector<uint8_t> client_archive() {
  // The 64 KiB buffer has a fixed size; archive_write_open_memory records how many bytes it has
  // written in used, and the buffer is trimmed to that count once the archive is closed.
  std::vector<uint8_t> buf(1 << 16);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  // Two entries are the 32-bit and 64-bit client builds, whose texts "client32" and "client64" the
  // preparation tests read back out of edited WIMs. The third is an unrelated path under BM that
  // the preparation has to pass over.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"Quilo1.tmp", "client32"},
                                   {"Quilo2.tmp", "client64"},
                                   {"BM/PXEQUILO/BIOS/other", "x"}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size is set before the header is written, because libarchive takes the entry size from
    // the header and then accepts exactly that many data bytes.
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_write_header(a, e);
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
  }
  // Closing writes the 7z trailing structures, so used holds the final archive length only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// Writes an empty file (and its directories).
void touch(const std::string& path) { write_text(path, ""); }

TEST(WdsType, DecisionTable) {
  // Each case builds a fresh temp directory from its files and directories. It then checks the
  // type and WIM name that wds_asset_type reports. wim_name is expected only for stand-alone trees
  // and is empty otherwise.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    WdsType want;
    const char* wim_name;
  } cases[] = {
      {"install.wim", {"boot/bcd", "boot/boot.sdi", "sources/boot.wim", "sources/install.wim"}, {}, WdsType::kInstall, ""},
      {"install.esd", {"boot/bcd", "boot/boot.sdi", "sources/boot.wim", "sources/install.esd"}, {}, WdsType::kInstall, ""},
      {"letter case", {"Boot/BCD", "Boot/Boot.SDI", "Sources/Boot.wim", "Sources/INSTALL.WIM"}, {}, WdsType::kInstall, ""},
      {"no install image", {"boot/bcd", "boot/boot.sdi", "sources/boot.wim"}, {}, WdsType::kInvalid, ""},
      {"no bcd", {"boot/boot.sdi", "sources/boot.wim", "sources/install.wim"}, {}, WdsType::kInvalid, ""},
      {"legacy I386", {"boot.sdi", "boot.wim"}, {"I386"}, WdsType::kLegacy, ""},
      {"legacy amd64", {"boot.sdi", "boot.wim"}, {"amd64"}, WdsType::kLegacy, ""},
      {"legacy IA64", {"boot.sdi", "boot.wim"}, {"IA64"}, WdsType::kLegacy, ""},
      {"I386 is a file", {"boot.sdi", "boot.wim", "I386"}, {}, WdsType::kStandalone, "boot.wim"},
      {"legacy without boot.wim", {"boot.sdi", "lite.wim"}, {"I386"}, WdsType::kStandalone, "lite.wim"},
      {"stand-alone", {"boot.sdi", "rescue.wim", "notes.txt"}, {}, WdsType::kStandalone, "rescue.wim"},
      {"stand-alone upper case", {"BOOT.SDI", "Rescue.WIM"}, {}, WdsType::kStandalone, "Rescue.WIM"},
      {"a directory ending in wim", {"boot.sdi", "a.wim"}, {"b.wim"}, WdsType::kStandalone, "a.wim"},
      {"two WIMs", {"boot.sdi", "a.wim", "b.wim"}, {}, WdsType::kInvalid, ""},
      {"WIM without boot.sdi", {"a.wim"}, {}, WdsType::kInvalid, ""},
      {"empty", {}, {}, WdsType::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    // touch creates missing parent directories, so a file such as "boot/bcd" also produces the
    // boot directory.
    for (const auto& f : c.files) touch(d / f);
    // Directories are listed apart from files so that cases can separate an I386 directory from an
    // I386 file, and a WIM file from a directory whose name ends in .wim.
    for (const auto& s : c.dirs) fs::create_directories(d / s);
    const auto k = wds_asset_type(d.path());
    EXPECT_EQ(k.type, c.want);
    EXPECT_EQ(k.wim_name, c.wim_name);
  }
}

TEST(WdsHeader, PlatformTextAndCommonName) {
  // The processor value is a bit set: 1 is x86, 2 is AMD64 and 4 is IA64. Set bits are joined with
  // " & " in that order, and 0 gives "-". For example, 6 = 2|4 gives "AMD64 & IA64".
  const std::pair<uint32_t, const char*> texts[] = {
      {0, "-"}, {1, "x86"}, {2, "AMD64"}, {4, "IA64"}, {3, "x86 & AMD64"},
      {5, "x86 & IA64"}, {6, "AMD64 & IA64"}, {7, "x86 & AMD64 & IA64"},
  };
  for (const auto& [procs, want] : texts) EXPECT_EQ(wds_platform_text(procs), want) << procs;

  // The expected result is the start that all names share, with blanks trimmed. "Windows 10
  // Pro/Home/Education" give "Windows 10", and a single padded name is only trimmed. Names with
  // nothing in common, or no names at all, give an empty string.
  const std::pair<std::vector<std::string>, const char*> names[] = {
      {{"Windows 10 Pro", "Windows 10 Home", "Windows 10 Education"}, "Windows 10"},
      {{"  Windows Server  "}, "Windows Server"},
      {{"Windows 7", "Windows 7"}, "Windows 7"},
      {{"Alpha", "Beta"}, ""},
      {{}, ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(common_name(in), want) << want;
}

TEST(WdsHeader, FieldsFromWimXml) {
  // Builds one WimImageInfo from a name, an ARCH value and a major and minor version, so each case
  // can describe its images in one line.
  auto image = [](const char* name, int arch, int major, int minor) {
    WimImageInfo i;
    i.name = name;
    i.arch = arch;
    i.major = major;
    i.minor = minor;
    return i;
  };
  WimInfo install;
  // The two images have ARCH 9 and 0, and the platform must name both as "x86 & AMD64". Both
  // images are 10.0, so the version is "10.0".
  install.images = {image("Windows 10 Pro", 9, 10, 0), image("Windows 10 Home", 0, 10, 0)};
  auto f = install_wim_fields(install);
  EXPECT_EQ(f.name, "Windows 10");
  EXPECT_EQ(f.platform, "x86 & AMD64");
  EXPECT_EQ(f.os_version, "10.0");
  // A third image at 10.1 disagrees with the others, so no single version can be reported and
  // os_version must be empty.
  install.images.push_back(image("Windows 10 S", 9, 10, 1));
  EXPECT_EQ(install_wim_fields(install).os_version, "") << "versions disagree";
  // With ARCH and version both -1, the platform is expected to be "-" and the version empty.
  install.images = {image("Windows 10 Pro", -1, -1, -1)};
  f = install_wim_fields(install);
  EXPECT_EQ(f.platform, "-");
  EXPECT_EQ(f.os_version, "");

  WimInfo boot;
  boot.boot_index = 2;
  // boot_index 2 picks the second image of the list, which is " Rescue Kit ". Its name is trimmed,
  // ARCH 9 gives "AMD64", and 6 and 3 give "6.3". The first image is ignored.
  boot.images = {image("Setup", 0, 6, 1), image(" Rescue Kit ", 9, 6, 3)};
  f = boot_image_fields(boot, "rescue");
  EXPECT_EQ(f.name, "Rescue Kit");
  EXPECT_EQ(f.platform, "AMD64");
  EXPECT_EQ(f.os_version, "6.3");
  // A Windows PE name in any letter case, an empty name or a blank name does not count as a real
  // name. Each of them falls back to the caller's default, "rescue".
  for (const char* pe : {"Microsoft Windows PE (x64)", "microsoft windows pe", "", "   "}) {
    boot.images[1].name = pe;
    EXPECT_EQ(boot_image_fields(boot, "rescue").name, "rescue") << pe;
  }
  // boot_index 0 selects no image, so the name falls back to the default and the platform is "-".
  boot.boot_index = 0;
  f = boot_image_fields(boot, "rescue");
  EXPECT_EQ(f.name, "rescue");
  EXPECT_EQ(f.platform, "-");
}

class WdsLegacyHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines go to the collector for the length of each test. TearDown clears the sink before
    // the fixture, and the collector with it, is destroyed.
    set_process_log(&log);
    fs::create_directories(d / "I386");
  }
  void TearDown() override { set_process_log(nullptr); }
  // The header is read for head "xp" as a legacy tree, which carries no WIM name.
  bool fields(AssetHeader* h) { return wds_header_fields(d.path(), "xp", {WdsType::kLegacy, ""}, h); }
  test::TempDir d;
  LogCollector log;
};

TEST_F(WdsLegacyHeader, FirstArchitectureDirectoryDecides) {
  // The files are written in lower case, while the failure messages name them in upper case. The
  // lookup is therefore expected to ignore letter case.
  write_text(d / "I386/prodspec.ini", "[Product Specification]\r\nProduct = Windows XP Professional\r\n");
  write_text(d / "I386/biosinfo.inf", "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n");
  AssetHeader h;
  ASSERT_TRUE(fields(&h)) << "file names found without regard to case";
  EXPECT_EQ(h.platform, "NTx86");
  EXPECT_EQ(h.name, "Windows XP Professional");
  // Once an AMD64 directory exists, it is expected to be examined before I386. Its missing
  // PRODSPEC.INI makes the call fail instead of falling back to I386.
  fs::create_directories(d / "AMD64");
  EXPECT_FALSE(fields(&h)) << "AMD64 comes first and has no PRODSPEC.INI";
  EXPECT_TRUE(log.contains("BINL Err: Cannot create WIA; Couldn't find " + d / "AMD64/PRODSPEC.INI"));
}

TEST_F(WdsLegacyHeader, FieldsAndFaults) {
  struct Case {
    const char* name;
    // message is a format with one %s that receives the temp directory path. A null message means
    // the case must succeed and log nothing.
    const char* prodspec;  // nullptr: missing
    const char* biosinfo;
    const char* message;   // nullptr: success
  } cases[] = {
      {"complete", "[Product Specification]\r\nProduct=Windows Server 2003\r\nLocalization=German\r\nServicePackNumber=2\r\n",
       "[Version]\r\nDriverVer=03/24/2005,5.2.3790.1830\r\n", nullptr},
      {"defaults", "[Product Specification]\r\n", "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n", nullptr},
      {"no PRODSPEC.INI", nullptr, "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n", "BINL Err: Cannot create WIA; Couldn't find %s/I386/PRODSPEC.INI"},
      {"no BIOSINFO.INF", "[Product Specification]\r\n", nullptr, "BINL Err: Cannot create WIA; Couldn't find %s/I386/BIOSINFO.INF"},
      {"version 6", "[Product Specification]\r\n", "[Version]\r\nDriverVer=01/01/2006,6.0.6000.0\r\n", "BINL Err: Cannot create WIA; Incorrect OS Version at %s/I386/BIOSINFO.INF"},
      {"no comma", "[Product Specification]\r\n", "[Version]\r\nDriverVer=5.1.2600.0\r\n", "BINL Err: Cannot create WIA; Incorrect OS Version at %s/I386/BIOSINFO.INF"},
      {"no DriverVer", "[Product Specification]\r\n", "[Version]\r\n", "BINL Err: Cannot create WIA; Incorrect OS Version at %s/I386/BIOSINFO.INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case, so a case that leaves a file out really has it
    // missing instead of inheriting one from the case before.
    fs::remove(d / "I386/PRODSPEC.INI");
    fs::remove(d / "I386/BIOSINFO.INF");
    if (c.prodspec) write_text(d / "I386/PRODSPEC.INI", c.prodspec);
    if (c.biosinfo) write_text(d / "I386/BIOSINFO.INF", c.biosinfo);
    // The log is cleared so that exactly one entry, that of this case, is counted.
    log.entries.clear();
    AssetHeader h;
    const bool ok = fields(&h);
    if (!c.message) {
      ASSERT_TRUE(ok);
      EXPECT_TRUE(log.entries.empty());
      EXPECT_EQ(h.platform, "NTx86");
      continue;
    }
    EXPECT_FALSE(ok);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, strprintf(c.message, d.path().c_str()));
  }
  // The complete case is written again to check the field values. The version after the comma,
  // "5.2.3790.1830", gives os_version "5.2", its first two parts. A leading 6, as in the "version
  // 6" case, is rejected.
  write_text(d / "I386/PRODSPEC.INI", cases[0].prodspec);
  write_text(d / "I386/BIOSINFO.INF", cases[0].biosinfo);
  AssetHeader h;
  ASSERT_TRUE(fields(&h));
  EXPECT_EQ(h.name, "Windows Server 2003");
  EXPECT_EQ(h.localization, "German");
  EXPECT_EQ(h.service_pack, "2");
  EXPECT_EQ(h.driver_ver, "03/24/2005,5.2.3790.1830");
  EXPECT_EQ(h.os_version, "5.2");
  // A PRODSPEC.INI holding only its section header leaves name, localization and service pack at
  // "-". This overwrites the values that the earlier call stored in the same header.
  write_text(d / "I386/PRODSPEC.INI", cases[1].prodspec);
  ASSERT_TRUE(fields(&h));
  EXPECT_EQ(h.name, "-");
  EXPECT_EQ(h.localization, "-");
  EXPECT_EQ(h.service_pack, "-");
}

// Flattens items into their image paths and marks directories with a trailing backslash, so that
// an expected list also shows which items are directories.
std::vector<std::string> image_paths(const std::vector<WimUpdateItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.image_path + (i.directory ? "\\" : ""));
  return out;
}

TEST(WdsInjectionList, ExclusionsOrderAndClient) {
  test::TempDir d;
  const std::string h = d / "WIA_WDS/w10";
  // b1 is the root of the user's additions. Its contents map onto the image root, as in
  // "\\sub\\Unattend.xml".
  const std::string b1 = h + "/$OEM$/$Boot$/$1";
  // Only four of these files are expected in the list: startnet.cmd and the three entries under
  // sub, counting sub's Unattend.xml and QuiloReadme.txt. The same names at the top of b1, the
  // $WinPEDriver$ tree and the readme in System32 are left out.
  for (const char* f : {"QuiloReadme.txt", "autounattend.XML", "Unattend.xml", "$WinPEDriver$/NIC/QuiloReadme.txt",
                        "Windows/System32/QuiloReadme.txt", "Windows/System32/startnet.cmd", "sub/Unattend.xml",
                        "sub/QuiloReadme.txt"})
    touch(b1 + "/" + f);
  // An empty directory tree appears only as its deepest directory, "\\empty\\inner\\", with no
  // separate entry for "\\empty\\".
  fs::create_directories(b1 + "/empty/inner");
  touch(d / "secret");
  fs::create_symlink(d / "secret", b1 + "/link.txt");  // links are left out
  // The fourth argument, true, is the x64 flag that is cleared later in this test. It selects the
  // 64-bit client.
  InjectionListInputs in{h, d / "WIA_WDS", WdsType::kInstall, true, d / "temp"};
  // User items come first, with "Windows" sorting ahead of "empty" and "sub" because upper case
  // comes first in byte order. The client, Winpeshl.ini and Quilo.txt are then appended in that
  // order.
  EXPECT_EQ(image_paths(injection_list(in)),
            (std::vector<std::string>{"\\Windows\\System32\\startnet.cmd", "\\empty\\inner\\",
                                      "\\sub\\QuiloReadme.txt", "\\sub\\Unattend.xml", "\\Windows\\System32\\QuiloPENet.exe",
                                      "\\Windows\\System32\\Winpeshl.ini", "\\Quilo.txt"}));
  auto items = injection_list(in);
  // The generated items are taken from the temp directory: the client from Quilo2.tmp for 64-bit,
  // Winpeshl.ini from Quilo4.tmp and Quilo.txt from Quilo3.tmp.
  EXPECT_EQ(items[4].source, d / "temp/Quilo2.tmp") << "64-bit image, 64-bit client";
  EXPECT_EQ(items[5].source, d / "temp/Quilo4.tmp");
  EXPECT_EQ(items[6].source, d / "temp/Quilo3.tmp");

  // An unattend.INI in the class directory is injected at the image root and keeps its own letter
  // case. The user's winpeshl.ini takes the place of the generated Winpeshl.ini, so the list has
  // no entry from Quilo4.tmp.
  touch(d / "WIA_WDS/unattend.INI");
  touch(b1 + "/Windows/System32/winpeshl.ini");
  in.x64 = false;
  in.type = WdsType::kLegacy;
  items = injection_list(in);
  EXPECT_EQ(image_paths(items),
            (std::vector<std::string>{"\\Windows\\System32\\startnet.cmd", "\\Windows\\System32\\winpeshl.ini",
                                      "\\empty\\inner\\", "\\sub\\QuiloReadme.txt", "\\sub\\Unattend.xml",
                                      "\\unattend.INI", "\\Windows\\System32\\QuiloPENet.exe", "\\Quilo.txt"}))
      << "the user's Winpeshl.ini wins; Unattend.ini under its own name";
  // Index 6 is the client in this eight-item list, and with x64 cleared it comes from Quilo1.tmp.
  EXPECT_EQ(items[6].source, d / "temp/Quilo1.tmp") << "32-bit image, 32-bit client";

  in.type = WdsType::kStandalone;
  fs::remove(d / "WIA_WDS/unattend.INI");
  fs::remove_all(h + "/$OEM$");
  touch(b1 + "/QuiloReadme.txt");
  // Only the excluded top-level readme remains, so the list is empty. There is no Quilo.txt and no
  // client either.
  EXPECT_TRUE(injection_list(in).empty()) << "a stand-alone WIM with nothing added is used as it is";
  touch(b1 + "/tools/x.exe");
  // A real addition brings Quilo.txt with it, but a stand-alone WIM gets neither the client nor
  // Winpeshl.ini.
  EXPECT_EQ(image_paths(injection_list(in)), (std::vector<std::string>{"\\tools\\x.exe", "\\Quilo.txt"}));
}

TEST(WdsInjectionList, WalkStopsAfter200Items) {
  test::TempDir d;
  for (int i = 0; i < 150; ++i) touch(d / strprintf("a/f%03d", i));
  for (int i = 0; i < 150; ++i) touch(d / strprintf("b/f%03d", i));
  std::vector<WimUpdateItem> items;
  walk_user_additions(d.path(), &items);
  // With a limit of 200, as the test name says, the walk keeps all 150 files of a and then f000 to
  // f050 of b. That makes 201 items, and the last one is "\\b\\f050".
  EXPECT_EQ(items.size(), kMaxWalkItems + 1);
  EXPECT_EQ(items.back().image_path, "\\b\\f050");
}

// A TFTP root with one WIA_WDS head directory and the run's inputs.
class WdsPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    set_process_log(&log);
    fs::create_directories(temp);
    // The install preparation later copies boot.sdi under BM/MICROSOFT, which sits beside these
    // EFI directories.
    fs::create_directories(root + "/BM/MICROSOFT/EFI64");
    fs::create_directories(root + "/BM/MICROSOFT/EFI32");
  }
  void TearDown() override { set_process_log(nullptr); }

  // The computer name and archive are read from the members at each call. Changing computer or
  // clearing archive between runs therefore changes the next preparation's inputs.
  WindowsAssetInputs inputs(const std::string& head) {
    WindowsAssetInputs in;
    in.root = root;
    in.class_dir = root + "/WIA_WDS";
    in.head = head;
    in.head_dir = in.class_dir + "/" + head;
    in.computer = computer;
    in.temp_dir = temp;
    in.archive = archive;
    return in;
  }
  int prepare(const std::string& head) {
    // Each run starts with an empty log, so count and has_line see only the lines of that run.
    log.entries.clear();
    return prepare_wds_asset(inputs(head));
  }
  // A boot WIM: image 1 a PE stand-in, image 2 (the boot image) setup with the given ARCH.
  void boot_wim(const std::string& path, int arch, const std::string& marker = "two") {
    const std::string t1 = d / ("t1" + marker), t2 = d / ("t2" + marker);
    test::make_pe_tree(t1, "one");
    test::make_pe_tree(t2, marker);
    ASSERT_TRUE(test::make_wim(path, {{t1, "Microsoft Windows PE", arch, 10, 0}, {t2, "Microsoft Windows Setup", arch, 10, 0}}, 2));
  }
  std::optional<AssetHeader> header(const std::string& head) {
    std::vector<uint8_t> b;
    // No header file gives nullopt, which is how the tests check that a failed run left no current
    // header.
    if (!read_file(root + "/WIA_WDS/" + head + "/_QUILO_/QuiloBINL.dat", &b)) return std::nullopt;
    EXPECT_EQ(b.size(), kAssetHeaderSize);
    return parse_asset_header(b);
  }
  std::string in_wim(const std::string& wim, const std::string& item) {
    test::TempDir out;
    // An item is named with its image index before the path, as in "2\\Quilo.txt". When the item
    // is absent, the text "<missing>" is returned.
    auto p = wim_extract_item(wim, item, out.path());
    return p ? read_text(*p) : "<missing>";
  }
  int count(const std::string& part) const {
    int n = 0;
    // Each entry adds at most one, however often part occurs in its text.
    for (const auto& e : log.entries) n += e.text.find(part) != std::string::npos;
    return n;
  }
  bool has_line(const std::string& line) const {
    // The whole line must match, so tabs and trailing blanks in the expected messages matter.
    for (const auto& e : log.entries)
      if (e.text == line) return true;
    return false;
  }

  test::TempDir d;
  // d is declared before root and temp, so it already exists when their paths are built from it.
  std::string root = d / "root";
  std::string temp = d / "temp";
  std::string computer = "TESTHOST";
  std::vector<uint8_t> archive = client_archive();
  LogCollector log;
};

TEST_F(WdsPrepare, InstallTreeInjectsOnceAndAgainAfterUnattendChanges) {
  const std::string h = root + "/WIA_WDS/w10";
  write_text(h + "/boot/bcd", "store");
  write_text(h + "/boot/boot.sdi", "sdi");
  boot_wim(h + "/sources/boot.wim", 9);
  const std::string t = d / "install";
  test::make_pe_tree(t, "inst");
  ASSERT_TRUE(test::make_wim(h + "/sources/install.wim",
                             {{t, "Windows 10 Pro", 9, 10, 0}, {t, "Windows 10 Home", 9, 10, 0}}, 0));
  // install.esd holds a different name, ARCH and version. The header values prove the fields were
  // read from install.wim when both files are present.
  ASSERT_TRUE(test::make_wim(h + "/sources/install.esd", {{t, "Other", 0, 6, 1}}, 0));

  ASSERT_GE(prepare("w10"), 0);
  const std::string q = h + "/_QUILO_";
  const std::string dest = q + "/boot/QuiloBoot.wim";
  // pxeboot.n12, bootmgr.exe and bootmgfw.efi are expected to come from the boot image, image 2,
  // whose files carry the marker "two".
  EXPECT_EQ(read_text(q + "/pxeboot.n12"), "pxeboot two") << "from image 2 by path";
  EXPECT_EQ(read_text(q + "/bootmgr.exe"), "bootmgr two");
  EXPECT_EQ(read_text(q + "/bootmgfw.efi"), "bootmgfw two");
  EXPECT_EQ(read_text(q + "/boot/boot.sdi"), "sdi");
  EXPECT_EQ(read_text(root + "/BM/MICROSOFT/boot.sdi"), "sdi");
  EXPECT_TRUE(has_line("BINL Inf: Expandd\tOK, " + q + "/pxeboot.n12"));
  EXPECT_TRUE(has_line("BINL Inf: Expandd\tOK, " + q + "/bootmgr.exe "));
  EXPECT_TRUE(has_line("BINL Inf: Copied\t\tOK, " + q + "/boot/boot.sdi "));
  for (const char* r : {"$OEM$/$Boot$/$1", "$OEM$/$Boot$/$1/$WinPEDriver$/NIC", "sources/$OEM$", "$OEM$"})
    EXPECT_TRUE(fs::exists(h + "/" + r + "/QuiloReadme.txt")) << r;
  // Preparation creates these four directories under sources/$OEM$ for the user.
  for (const char* s : {"$1", "$$", "$progs", "$docs"}) EXPECT_TRUE(fs::is_directory(h + "/sources/$OEM$/" + s));

  // The boot WIM has ARCH 9, so the 64-bit client is injected into image 2 of the copy.
  EXPECT_EQ(in_wim(dest, "2\\Windows\\System32\\QuiloPENet.exe"), "client64");
  EXPECT_EQ(in_wim(dest, "2\\Windows\\System32\\Winpeshl.ini"), kWinpeshlText);
  EXPECT_NE(in_wim(dest, "2\\Quilo.txt").find("This WIM has been edited by Quilo v3.2.0\r\n"), std::string::npos);
  EXPECT_TRUE(has_line("BINL Inf: Injected\tOK, " + dest + "  Added [2]\\Windows\\System32\\QuiloPENet.exe"));
  EXPECT_TRUE(has_line("BINL Inf: Created\t\tOK, " + q + "/QuiloBINL.dat"));
  // The edited copy keeps image 2 as its boot image.
  EXPECT_EQ(read_wim_info(dest)->boot_index, 2u);

  auto hd = header("w10");
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->version, 3u);
  EXPECT_EQ(hd->first_record, 0u);
  EXPECT_EQ(hd->name, "Windows 10") << "read from install.wim, not install.esd";
  EXPECT_EQ(hd->platform, "AMD64");
  EXPECT_EQ(hd->os_version, "10.0");
  EXPECT_EQ(hd->computer, computer);
  EXPECT_TRUE(fs::exists(q + "/boot/bcd")) << "the asset store";
  EXPECT_TRUE(has_line("BINL Inf: Created\t\tOK, " + q + "/boot/bcd "));

  // A second run with nothing changed must log no "OK, " lines. It must leave the header bytes and
  // the WIM's modification time exactly as they were.
  const auto before = read_text(q + "/QuiloBINL.dat");
  const auto wim_time = fs::last_write_time(dest);
  EXPECT_EQ(prepare("w10"), 0);
  EXPECT_EQ(count("Injected"), 0);
  EXPECT_EQ(count("OK, "), 0) << "nothing rewritten";
  EXPECT_EQ(read_text(q + "/QuiloBINL.dat"), before);
  EXPECT_EQ(fs::last_write_time(dest), wim_time);

  // A new Unattend.ini in the class directory counts as a change. It is injected at the image
  // root, the header is rewritten, and its stamp differs from that of the first run.
  write_text(root + "/WIA_WDS/Unattend.ini", "[windowsPE-Setup-Login-Credentials]\r\nUsername=install\r\n");
  EXPECT_EQ(prepare("w10"), 0);
  EXPECT_TRUE(has_line("BINL Inf: Injected\tOK, " + dest + "  Added [2]\\Unattend.ini"));
  EXPECT_TRUE(has_line("BINL Inf: Updated\tOK, " + q + "/QuiloBINL.dat"));
  EXPECT_EQ(in_wim(dest, "2\\Unattend.ini"), read_text(root + "/WIA_WDS/Unattend.ini"));
  EXPECT_NE(header("w10")->stamp, hd->stamp);

  // A user file equal to the image's is declined; a new computer name rebuilds only the store.
  write_text(h + "/$OEM$/$Boot$/$1/Windows/System32/winpeshl.exe", "shell two");
  EXPECT_EQ(prepare("w10"), 0);
  EXPECT_TRUE(has_line("BINL Warn: Not injecting [2]\\Windows\\System32\\winpeshl.exe; Already in " + dest));
  // A new computer name causes no injection. It rewrites the header, with the new name, and
  // rebuilds the boot/bcd store.
  computer = "OTHERHOST";
  EXPECT_EQ(prepare("w10"), 0);
  EXPECT_EQ(count("Injected"), 0);
  EXPECT_TRUE(has_line("BINL Inf: Updated\tOK, " + q + "/QuiloBINL.dat"));
  EXPECT_TRUE(has_line("BINL Inf: Created\t\tOK, " + q + "/boot/bcd "));
  EXPECT_EQ(header("w10")->computer, "OTHERHOST");
}

TEST_F(WdsPrepare, LegacyTreeTakesLooseFilesAndThe32BitClient) {
  const std::string h = root + "/WIA_WDS/xp";
  write_text(h + "/I386/PRODSPEC.INI", "[Product Specification]\r\nProduct=Windows XP Professional\r\n");
  write_text(h + "/I386/BIOSINFO.INF", "[Version]\r\nDriverVer=07/01/2001,5.1.2600.0\r\n");
  write_text(h + "/boot.sdi", "sdi");
  // A loose pxeboot.n12 in a legacy head directory is expected to be used instead of the copy in
  // the boot WIM.
  write_text(h + "/pxeboot.n12", "loose pxeboot");
  // ARCH 0 is the 32-bit case, which selects the 32-bit client.
  boot_wim(h + "/boot.wim", 0);
  ASSERT_GE(prepare("xp"), 0);
  const std::string q = h + "/_QUILO_";
  EXPECT_EQ(read_text(q + "/pxeboot.n12"), "loose pxeboot");
  EXPECT_EQ(in_wim(q + "/boot/QuiloBoot.wim", "2\\Windows\\System32\\QuiloPENet.exe"), "client32");
  auto hd = header("xp");
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->platform, "NTx86");
  EXPECT_EQ(hd->name, "Windows XP Professional");
  EXPECT_EQ(hd->os_version, "5.1");
  EXPECT_EQ(prepare("xp"), 0);
  EXPECT_EQ(count("OK, "), 0);
  // A new file directly in the head directory is a change for a legacy tree.
  write_text(h + "/readme.htm", "x");
  EXPECT_EQ(prepare("xp"), 0);
  // Three log entries are expected to mention "Injected" after the new file is added.
  EXPECT_EQ(count("Injected"), 3);
}

TEST_F(WdsPrepare, StandaloneWimIsEditedOnlyWithAdditions) {
  const std::string h = root + "/WIA_WDS/rescue";
  write_text(h + "/boot.sdi", "sdi");
  boot_wim(h + "/Rescue.wim", 9);
  // A stand-alone WIM with no additions is used as it is. No copy is made and boot.sdi is not
  // copied, and the header takes the boot image's own name instead of a fallback.
  ASSERT_GE(prepare("rescue"), 0);
  const std::string q = h + "/_QUILO_";
  EXPECT_FALSE(fs::exists(q + "/boot/QuiloRescue.wim"));
  EXPECT_FALSE(fs::exists(q + "/boot/boot.sdi"));
  EXPECT_EQ(count("Injected"), 0);
  auto hd = header("rescue");
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->name, "Microsoft Windows Setup") << "the boot image's own name";
  EXPECT_EQ(hd->platform, "AMD64");

  // With a user addition, the copy QuiloRescue.wim is made. It receives the addition and Quilo.txt
  // but no client, and boot.sdi is copied beside it.
  write_text(h + "/$OEM$/$Boot$/$1/tools/x.exe", "tool");
  ASSERT_GE(prepare("rescue"), 0);
  const std::string dest = q + "/boot/QuiloRescue.wim";
  EXPECT_EQ(in_wim(dest, "2\\tools\\x.exe"), "tool");
  EXPECT_EQ(in_wim(dest, "2\\Windows\\System32\\QuiloPENet.exe"), "<missing>") << "no client in a stand-alone WIM";
  EXPECT_NE(in_wim(dest, "2\\Quilo.txt"), "<missing>");
  EXPECT_EQ(read_text(q + "/boot/boot.sdi"), "sdi");
  EXPECT_TRUE(has_line("BINL Inf: Created\t\tOK, " + q + "/boot/bcd ")) << "the store switches to the copy";

  // Once the additions are gone, the copy and the copied boot.sdi are removed. The store is
  // created again for the original WIM.
  fs::remove_all(h + "/$OEM$/$Boot$/$1/tools");
  ASSERT_GE(prepare("rescue"), 0);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(q + "/boot/boot.sdi"));
  EXPECT_TRUE(has_line("BINL Inf: Created\t\tOK, " + q + "/boot/bcd "));
}

TEST_F(WdsPrepare, RejectedAndFailedPreparationsLeaveNoCurrentHeader) {
  const std::string h = root + "/WIA_WDS/itanium";
  write_text(h + "/boot.sdi", "sdi");
  // ARCH 6 is expected to be rejected as neither x86 nor x64, with -1 returned and no header
  // written.
  boot_wim(h + "/ia.wim", 6);
  EXPECT_EQ(prepare("itanium"), -1);
  EXPECT_TRUE(has_line("BINL Err: Architecture is not x86/x64 " + h + "/ia.wim"));
  EXPECT_FALSE(header("itanium"));

  // Without the client builds the injection fails; the header waits for a good injection.
  const std::string w = root + "/WIA_WDS/w7";
  // boot.sdi, an AMD64 directory with both INI files and boot.wim make this head directory a
  // legacy tree.
  write_text(w + "/boot.sdi", "sdi");
  fs::create_directories(w + "/AMD64");
  write_text(w + "/AMD64/PRODSPEC.INI", "[Product Specification]\r\n");
  write_text(w + "/AMD64/BIOSINFO.INF", "[Version]\r\nDriverVer=1/1/2003,5.2.3790.0\r\n");
  boot_wim(w + "/boot.wim", 9);
  const auto good = archive;
  // An empty archive holds no client builds, so the injection fails, the run returns -1, and the
  // header is not written until a later run succeeds.
  archive.clear();
  EXPECT_EQ(prepare("w7"), -1);
  EXPECT_TRUE(has_line("BINL Err: ABORT, Couldn't create ^Quilo.*"));
  EXPECT_FALSE(header("w7"));
  archive = good;
  ASSERT_GE(prepare("w7"), 0);
  EXPECT_TRUE(header("w7"));
  EXPECT_EQ(in_wim(w + "/_QUILO_/boot/QuiloBoot.wim", "2\\Windows\\System32\\QuiloPENet.exe"), "client64");
}

TEST_F(WdsPrepare, EsdOnlyInstallAndSilentlySkippedDirectories) {
  const std::string h = root + "/WIA_WDS/w11";
  const std::string t = d / "install";
  test::make_pe_tree(t, "inst");
  fs::create_directories(h + "/sources");
  // An ESD is a WIM with solid compression.
  ASSERT_TRUE(test::run_program({"wimlib-imagex", "capture", t, h + "/sources/install.esd", "x", "--solid", "--no-acls"}));
  ASSERT_TRUE(test::run_program({"wimlib-imagex", "info", h + "/sources/install.esd", "1", "--image-property",
                                 "NAME=Windows 11 Pro", "--image-property", "WINDOWS/ARCH=9"}));
  AssetHeader hd;
  ASSERT_TRUE(wds_header_fields(h, "w11", {WdsType::kInstall, ""}, &hd));
  EXPECT_EQ(hd.name, "Windows 11 Pro");
  EXPECT_EQ(hd.platform, "AMD64");

  const std::string two = root + "/WIA_WDS/two";
  // Two WIMs beside boot.sdi make an invalid tree. Preparation returns -1, logs nothing and
  // creates no _QUILO_ directory.
  for (const char* f : {"boot.sdi", "a.wim", "b.wim"}) touch(two + "/" + f);
  EXPECT_EQ(prepare("two"), -1);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(fs::exists(two + "/_QUILO_"));
}

}  // namespace
}  // namespace quilo::binl
