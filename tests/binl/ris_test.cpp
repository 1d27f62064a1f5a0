// WIA_RIS preparation: decorations chosen per platform and version, the INF step on INF files
// of class Net, the 150-adapter limit, driver records and their bound, the answer file, and
// whole head directories prepared, found current, renamed and refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "binl/asset_file.h"
#include "binl/ris_asset.h"
#include "binl/ris_inf.h"
#include "binl/winnt_sif.h"
#include "binl/ris_fixture.h"
#include "platform/log_sink.h"
#include "platform/temp_dir.h"

namespace quilo::binl {
namespace {

using test::get;
using test::put;
namespace fs = std::filesystem;

// dir is declared before base, so the temporary directory exists before base is initialised from
// its path.
struct Tmp {
  quilo::test::TempDir dir;
  fs::path base{dir.path()};
};

// Log lines of one call.
struct Logged {
  // Installs the collector as the process log for this object's lifetime and restores the previous
  // sink on destruction; nested Logged objects therefore unwind in reverse order.
  Logged() { old = set_process_log(&log); }
  ~Logged() { set_process_log(old); }
  // Matches whole entry text exactly, tabs and trailing spaces included, so expected lines must be
  // copied character for character.
  bool has(const std::string& text) const {
    for (const auto& e : log.entries)
      if (e.text == text) return true;
    return false;
  }
  LogCollector log;
  LogSink* old = nullptr;
};

TEST(RisDecorations, ChosenPerPlatformAndVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> decorations;
    int platform, minor;
    // Index into decorations of the chosen entry, or nullopt when none fits the target.
    std::optional<size_t> taken;
    // Set when some decoration carries parts past the minor, a product type or a suite mask. The
    // last case shows this is still flagged after an exact match has already ended the choice.
    bool unexpected = false;
  } cases[] = {
      {"5.1 system takes NTx86.5.1", {"NTx86.5.1", "NTx86.5.2"}, 0, 1, 0},
      {"5.2 system takes NTx86.5.2", {"NTx86.5.1", "NTx86.5.2"}, 0, 2, 1},
      {"5.0 system takes neither", {"NTx86.5.1", "NTx86.5.2"}, 0, 0, std::nullopt},
      {"major beats no version", {"NTx86", "NTx86.5"}, 0, 1, 1},
      {"no version after a major is not taken", {"NTx86.5", "NTx86"}, 0, 1, 0},
      {"minor after bare major", {"NTx86.5", "NTx86.5.0"}, 0, 1, 1},
      {"an exact minor is final", {"NTx86.5.1", "NTx86.5.0", "NTx86.5", "NTx86", "NT", "NTx86.5.1"}, 0, 1, 0},
      {"higher minor below the system's wins", {"NTx86.5.0", "NTx86.5.1"}, 0, 2, 1},
      {"other major never", {"NTx86.6.0", "NTx86.4"}, 0, 1, std::nullopt},
      {"other platform never", {"NTamd64", "NTia64"}, 0, 1, std::nullopt},
      {"amd64 picks its own", {"NTx86", "NTamd64"}, 2, 2, 1},
      {"ia64 picks its own", {"NTia64.5.2", "NTamd64"}, 1, 2, 0},
      {"platformless until a platform is taken", {"NT", "NTx86"}, 0, 1, 1},
      {"platformless after a platform is not", {"NTx86", "NT"}, 0, 1, 0},
      {"only NT decorations count", {"Win98", "NTx86"}, 0, 1, 1},
      {"letter case ignored", {"ntX86.5.1"}, 0, 1, 0},
      {"product type is unexpected", {"NTx86.5.1.1"}, 0, 1, 0, true},
      {"suite mask is unexpected, even after the scan ended", {"NTx86.5.1", "NTx86.5.1..0x10"}, 0, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform numbers follow the case names: 0 for x86, 1 for ia64 and 2 for amd64. The major
    // is fixed at 5, because 6.0 and 4 are never taken. In "an exact minor is final", index 0 wins
    // over the identical entry at index 5, so the first exact match stops the scan.
    const DecorationChoice got = choose_decoration(c.decorations, RisTarget{c.platform, c.minor});
    EXPECT_EQ(got.taken, c.taken);
    EXPECT_EQ(got.unexpected, c.unexpected);
  }
}

TEST(RisDecorations, HardwareIds) {
  struct Case {
    const char* id;
    std::optional<std::tuple<int, int, uint32_t>> want;
  } cases[] = {
      {"PCI\\VEN_8086&DEV_1229&SUBSYS_00018086", std::tuple{0x8086, 0x1229, 0x00018086u}},
      {"PCI\\VEN_8086&DEV_1229&SUBSYS_00018086&REV_08", std::tuple{0x8086, 0x1229, 0x00018086u}},
      {"PCI\\VEN_8086&DEV_1229&REV_08", std::tuple{0x8086, 0x1229, 0u}},
      {"PCI\\VEN_10ec&DEV_8139", std::tuple{0x10EC, 0x8139, 0u}},
      {"pci\\ven_10ec&dev_8139", std::tuple{0x10EC, 0x8139, 0u}},
      {"PCI\\VEN_8086", std::nullopt},
      {"PCI\\VEN_8086&DEV_", std::nullopt},
      {"PCI\\VEN_18086&DEV_1229", std::nullopt},
      {"USB\\VID_0B95&PID_1720", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Vendor and device must both be present, with at most four hex digits each, in either letter
    // case. SUBSYS is optional and reads as 0 when absent. REV is ignored, and a non-PCI bus or an
    // empty ID gives nullopt.
    const auto got = parse_pci_hardware_id(c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->vendor, std::get<0>(*c.want));
      EXPECT_EQ(got->device, std::get<1>(*c.want));
      EXPECT_EQ(got->subsystem, std::get<2>(*c.want));
    }
  }
}

using Rec = std::tuple<int, int, uint32_t, std::string, std::string>;
// Flattens records into tuples so EXPECT_EQ can compare whole vectors and print any difference.
std::vector<Rec> tuples(const std::vector<AssetDriverRecord>& v) {
  std::vector<Rec> out;
  for (const auto& r : v) out.emplace_back(r.vendor, r.device, r.subsystem, r.service, r.driver_file);
  return out;
}

TEST(RisInf, RecordsPerPlatformAndVersion) {
  Tmp t;
  put(t.base / "net.inf", test::net_inf());
  put(t.base / "wide.inf", test::utf16le(test::net_inf()));
  const Rec c100{0x8086, 0x1229, 0x00018086u, "C100", "c100nt5.sys"};
  const Rec c200{0x8086, 0x1209, 0u, "C200", "c200.sys"};
  const Rec c600{0x8086, 0x103A, 0x00011179u, "C600", "c600.sys"};
  const Rec f1{0x10EC, 0x8139, 0u, "RTL8139", "rtl8139.sys"};
  struct Case {
    const char* name;
    RisTarget target;
    std::vector<Rec> want;
  } cases[] = {
      {"x86 5.1", {0, 1}, {c100, c200, f1}},
      {"x86 5.2", {0, 2}, {c200, c600, f1}},
      {"x86 5.0: undecorated maker only", {0, 0}, {f1}},
      {"amd64", {2, 2}, {Rec{0x8086, 0x1229, 0u, "C100x64", "c100x64.sys"}}},
      {"ia64: no maker", {1, 2}, {}},
  };
  // The ANSI file and its UTF-16LE copy must give identical records and no log lines. An
  // undecorated maker counts for x86 only: amd64 gets just the decorated C100x64 record, and ia64
  // gets nothing at all.
  for (const char* file : {"net.inf", "wide.inf"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      std::vector<AssetDriverRecord> out;
      LogList log;
      // The return value is the number of records appended to out.
      const int n = read_ris_inf((t.base / file).string(), c.target, &out, &log);
      EXPECT_EQ(n, static_cast<int>(c.want.size()));
      EXPECT_EQ(tuples(out), c.want);
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST(RisInf, FilesThatGiveNoRecords) {
  Tmp t;
  std::string malformed = test::net_inf();
  // Fourteen characters replace "[Manufacturer]" with a section header that has no closing
  // bracket.
  malformed.replace(malformed.find("[Manufacturer]"), 14, "[Manufacturer");
  std::string display = test::net_inf();
  // Seventeen characters replace "Class       = Net", so the GUID still matches but the class does
  // not.
  display.replace(display.find("Class       = Net"), 17, "Class = Display");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"other ClassGUID", test::net_inf("{4d36e968-e325-11ce-bfc1-08002be10318}")},
      {"malformed section line", malformed},
      {"class Display", display},
      {"no Version section", "[Manufacturer]\r\nM = Models\r\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(t.base / "x.inf", c.text);
    std::vector<AssetDriverRecord> out;
    // A null log pointer is accepted.
    EXPECT_EQ(read_ris_inf((t.base / "x.inf").string(), RisTarget{0, 1}, &out, nullptr), 0);
    EXPECT_TRUE(out.empty());
  }
}

TEST(RisInf, AtMost150AdaptersPerFile) {
  Tmp t;
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"150 distinct", test::many_adapters_inf(150), 150},
      {"151 distinct fail the file", test::many_adapters_inf(151), kInfTooManyDrivers},
      {"a repeated pair does not count",
       test::many_adapters_inf(150) + "[Models]\r\nAgain = Inst, PCI\\VEN_1234&DEV_1000\r\n", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(t.base / "m.inf", c.text);
    // Starts with one record already present. A success must append after it and a failure must
    // leave it alone, as the size check on the next line shows.
    std::vector<AssetDriverRecord> out(1);  // what was there stays
    EXPECT_EQ(read_ris_inf((t.base / "m.inf").string(), RisTarget{0, 1}, &out, nullptr), c.result);
    EXPECT_EQ(out.size(), c.result > 0 ? 1u + c.result : 1u);
  }
}

TEST(RisInf, UnexpectedDecorationPartsAreReportedOncePerLine) {
  Tmp t;
  std::string text = test::net_inf();
  // Both odd decorations sit on one Manufacturer line, and the reader is expected to warn for that
  // line once: two log entries in all, not one pair per decoration.
  text.replace(text.find("NTx86.5.1, NTx86.5.2"), 20, "NTx86.5.1.1, NTx86.5.2..0x10");
  put(t.base / "u.inf", text);
  std::vector<AssetDriverRecord> out;
  LogList log;
  read_ris_inf((t.base / "u.inf").string(), RisTarget{0, 1}, &out, &log);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "BINL Warn: Unexpected param, Please send error code and file to Quilo's coder for analysis");
  EXPECT_EQ(log[1].text, "BINL Warn: Error code=1 on " + (t.base / "u.inf").string());
}

TEST(RisRecords, LayoutAndBound) {
  std::vector<uint8_t> out;
  append_driver_record(out, AssetDriverRecord{0x8086, 0x1229, 0x00018086, "E100B", "e100b325.sys"});
  const std::vector<uint8_t> want = {
      0x1D, 0x00, 0x86, 0x80, 0x29, 0x12, 0x86, 0x80, 0x01, 0x00, 'E', '1', '0', '0', 'B', 0,
      'e', '1', '0', '0', 'b', '3', '2', '5', '.', 's', 'y', 's', 0};
  EXPECT_EQ(out, want);

  AssetHeader h;
  // The records start right after a header of kAssetHeaderSize bytes, and driver_count tells the
  // parser how many to read.
  h.first_record = kAssetHeaderSize;
  h.driver_count = 2;
  const auto head = build_asset_header(h);
  std::vector<uint8_t> file(head.begin(), head.end());
  file.insert(file.end(), out.begin(), out.end());
  append_driver_record(file, AssetDriverRecord{0x10EC, 0x8139, 0, "RTL8139", "rtl8139.sys"});
  const auto back = parse_driver_records(file);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].service, "RTL8139");
  EXPECT_EQ(back[1].driver_file, "rtl8139.sys");
  // Dropping the final byte makes the second record overrun the data, so the parser must stop
  // before it and return the first record only.
  file.resize(file.size() - 1);  // the last record overruns the file
  EXPECT_EQ(parse_driver_records(file).size(), 1u);

  // A record goes in while the write position is not beyond 1,999,900 bytes.
  RisRecordArea area;
  // Each record is 210 bytes: 100 bytes for each NUL-terminated string, plus 10 fixed bytes, as
  // the count * 210 check confirms.
  const AssetDriverRecord r{1, 2, 3, std::string(99, 's'), std::string(99, 'd')};  // 210 bytes
  while (area.bytes.size() <= kMaxRecordBytes) ASSERT_TRUE(area.append(r));
  EXPECT_FALSE(area.append(r));
  EXPECT_LE(area.bytes.size(), kMaxRecordBytes + 210);
  EXPECT_EQ(area.count * 210, area.bytes.size());
}

TEST(RisVersion, DriverVerMustRead5Minor) {
  struct Case {
    const char* text;
    std::optional<int> minor;
  } cases[] = {
      {"07/01/2001,5.1.2600.0", 1}, {"03/24/2005, 5.2.3790.1830", 2}, {"1/1/2000,5.0", 0},
      {"06/21/2006,6.0.6000.16386", std::nullopt}, {"5.1.2600.0", std::nullopt}, {"x,5", std::nullopt},
      {"x,5.", std::nullopt}, {"x,.1", std::nullopt}, {"?", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The version is read after the comma. The major must be 5 and a minor digit must follow the
    // dot, while a space after the comma is allowed. With no comma, a missing major or a missing
    // minor the result is nullopt.
    EXPECT_EQ(ris_os_minor(c.text), c.minor);
  }
}

TEST(RisAnswerFile, TemplateBytes) {
  const std::string want =
      "[data]\t\r\n"
      "floppyless = \"1\"\t\r\n"
      "msdosinitiated = \"1\"\t\r\n"
      "; Needed for second stage\t\r\n"
      "OriSrc = \"\\\\QUILOHOST\\WIA_RIS_SHARE\\WIA_RIS\\xp_32\"\t\r\n"
      "OriTyp = \"4\"\t\r\n"
      "LocalSourceOnCD = 1\t\r\n"
      "DisableAdminAccountOnDomainJoin = 1\t\r\n"
      "\t\r\n"
      "[SetupData]\t\r\n"
      "OsLoadOptions = \"/fastdetect\"\t\r\n"
      "; Needed for first stage\t\r\n"
      "SetupSourceDevice = \"\\Device\\LanmanRedirector\\QUILOHOST\\WIA_RIS_SHARE\\WIA_RIS\\xp_32\"\t\r\n"
      "Architecture = \"I386\"\t\r\n"
      "\t\r\n"
      "[UserData]\t\r\n"
      "ComputerName = *\t\r\n"
      "\t\r\n"
      "[RemoteInstall]\t\r\n"
      "Repartition = no\t\r\n"
      "UseWholeDisk = no\t\r\n"
      "\t\r\n"
      "[Unattended]\t\r\n"
      "OemPreinstall = yes\t\r\n"
      "OemPnpDriversPath = \\Drivers\\NIC\t\r\n"
      ";DriverSigningPolicy = Ignore\t\r\n"
      "\t\r\n";
  // Every line ends with a tab and CRLF. The computer and head path become the UNC source
  // \\computer\WIA_RIS_SHARE\path, and the same path appears under \Device\LanmanRedirector. The
  // third value sets Architecture.
  EXPECT_EQ(winnt_sif_template(SifValues{"QUILOHOST", "WIA_RIS\\xp_32", "I386"}), want);
}

TEST(RisAnswerFile, OemPnpDriversPath) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"", "\\Drivers\\NIC"},
      {"\\Drivers\\Video", "\\Drivers\\Video;\\Drivers\\NIC"},
      {"\\drivers\\nic", std::nullopt},
      {"\\Drivers\\Video;\\DRIVERS\\NIC", std::nullopt},
      {"\\Drivers\\NIC\\Sub", "\\Drivers\\NIC\\Sub;\\Drivers\\NIC"},
      {"\\Drivers\\NICS", "\\Drivers\\NICS;\\Drivers\\NIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // \Drivers\NIC is appended after a semicolon unless some entry already equals it, ignoring
    // case, in which case nullopt means no change. Entries are compared whole, so \Drivers\NICS
    // and \Drivers\NIC\Sub do not count as matches.
    EXPECT_EQ(oem_pnp_drivers_path(c.value), c.want);
  }
}

TEST(RisAnswerFile, ExistingFileIsEditedKeepingTheRest) {
  Tmp t;
  const fs::path sif = t.base / "winnt.sif";
  put(sif,
      "[data]\r\nfloppyless = \"0\"\r\nUserKey = kept\r\n"
      "[Unattended]\r\nOemPnpDriversPath = \\Drivers\\Video\r\nOemSkipEula = Yes\r\n"
      "[GuiUnattended]\r\nAdminPassword = *\r\n");
  Logged logged;
  // Keys the template does not own survive, as do whole sections. Template keys such as floppyless
  // are overwritten, and the existing driver path gets \Drivers\NIC added after it.
  EXPECT_EQ(write_or_edit_winnt_sif(sif.string(), SifValues{"NEWNAME", "WIA_RIS\\xp", "AMD64"}), 0);
  EXPECT_TRUE(logged.has("BINL Inf: Edited\t\t\tOK, " + sif.string()));
  const std::string text = get(sif);
  for (const char* part : {"UserKey = kept", "OemSkipEula = Yes", "AdminPassword = *",
                           "\"\\\\NEWNAME\\WIA_RIS_SHARE\\WIA_RIS\\xp\"",
                           "\"\\Device\\LanmanRedirector\\NEWNAME\\WIA_RIS_SHARE\\WIA_RIS\\xp\"", "AMD64",
                           "\\Drivers\\Video;\\Drivers\\NIC", "\"/fastdetect\"", "msdosinitiated"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("\"0\""), std::string::npos);
}

// Whole head directories.
class RisAsset : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.base / "root";
    temp_ = t_.base / "temp";
    fs::create_directories(temp_);
    // The head directory is root/WIA_RIS/xp_32; temp is a separate sibling directory used during
    // preparation.
    head_ = root_ / "WIA_RIS" / "xp_32";
    ASSERT_TRUE(test::make_ris_tree(head_));
  }
  WindowsAssetInputs inputs(const std::string& computer = "QUILOHOST") const {
    WindowsAssetInputs in;
    in.root = root_.string();
    in.class_dir = (root_ / "WIA_RIS").string();
    // head is only the last path component, and head_dir is the full path.
    in.head = head_.filename().string();
    in.head_dir = head_.string();
    in.computer = computer;
    in.temp_dir = temp_.string();
    return in;
  }
  // Every generated file lands in _QUILO_ inside the head directory.
  fs::path quilo(const char* name) const { return head_ / "_QUILO_" / name; }
  Tmp t_;
  fs::path root_, temp_, head_;
};

TEST_F(RisAsset, PreparedThenCurrentThenRenamed) {
  put(head_ / "I386" / "NET.INF", test::net_inf());
  put(head_ / "$OEM$/$1/Drivers/NIC/oem.inf", test::many_adapters_inf(2));
  ASSERT_TRUE(test::make_cab(head_ / "I386" / "NETFAB.IN_", {{"NETFAB.INF", test::net_inf()}}));
  {
    Logged logged;
    // Eight records come in: two from the OEM INF, three from NET.INF and three from the expanded
    // NETFAB.IN_. Four parsed INF files include BIOSINFO.INF, which gives no records, so three are
    // used.
    EXPECT_EQ(prepare_ris_asset(inputs()), 0);
    const std::string q = (head_ / "_QUILO_").string();
    for (const std::string& line :
         {"BINL Inf: Copied\t\tOK, " + q + "/ntdetect.com", "BINL Inf: Copied\t\tOK, " + q + "/bootfont.bin",
          "BINL Inf: Expandd\tOK, " + q + "/ntldr", "BINL Inf: Expandd\tOK, " + q + "/startrom.n12",
          "BINL Inf: Added 2 records from " + (head_ / "$OEM$/$1/Drivers/NIC/oem.inf").string(),
          "BINL Inf: Added 3 records from " + (head_ / "I386/NET.INF").string(),
          "BINL Inf: Added 3 records from " + (head_ / "I386").string() + "/NETFAB.IN_",
          "BINL Inf: Created\t\tOK, " + q + "/QuiloBINL.dat",
          // BIOSINFO.INF is parsed too.
          std::string("BINL Inf: QuiloBINL.dat, Platform= NTx86, Parsed INF files= 4 , Used= 3, Filed records= 8  "),
          "BINL Inf: Created\t\tOK, " + q + "/winnt.sif"}) {
      SCOPED_TRACE(line);
      // On failure the lambda prints every collected line so the mismatch is easy to see.
      EXPECT_TRUE(logged.has(line)) << [&] { std::string all; for (const auto& e : logged.log.entries) all += e.text + "\n"; return all; }();
    }
  }
  EXPECT_EQ(get(quilo("ntldr")), "stand-in setup loader");
  EXPECT_EQ(get(quilo("startrom.n12")), "stand-in startrom");
  EXPECT_EQ(get(quilo("ntdetect.com")), "stand-in ntdetect");
  EXPECT_TRUE(fs::exists(head_ / "$OEM$/$1/Drivers/NIC/QuiloReadme.txt"));
  // The expansion's work file in the temp directory must be gone after a successful run.
  EXPECT_FALSE(fs::exists(temp_ / "Quilo.tmp"));
  EXPECT_EQ(get(quilo("winnt.sif")), winnt_sif_template(SifValues{"QUILOHOST", "WIA_RIS\\xp_32", "I386"}));

  const std::string file = get(quilo("QuiloBINL.dat"));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const auto h = parse_asset_header(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->first_record, 520u);
  EXPECT_EQ(h->driver_count, 8u);
  EXPECT_EQ(h->oem_drivers, 1u);
  EXPECT_EQ(h->platform, "NTx86");
  EXPECT_EQ(h->name, "Stand-in Windows XP Professional");
  EXPECT_EQ(h->os_version, "5.1");
  EXPECT_EQ(h->localization, "English");
  EXPECT_EQ(h->service_pack, "2");
  EXPECT_EQ(h->driver_ver, "07/01/2001,5.1.2600.0");
  EXPECT_EQ(h->computer, "QUILOHOST");
  const auto recs = parse_driver_records(bytes);
  // Records keep file order: OEM IDs 0x1000 and 0x1001, then NET.INF starting with C100 at index
  // 2, then the cabinet's copy starting with C100 again at index 5. The same device from two files
  // yields two records.
  ASSERT_EQ(recs.size(), 8u);
  // OEM first, then the distribution's INF, then the expanded one: no merging across files.
  EXPECT_EQ(recs[0].device, 0x1000);
  EXPECT_EQ(recs[2].device, 0x1229);
  EXPECT_EQ(recs[5].device, 0x1229);
  EXPECT_EQ(recs[7].service, "RTL8139");

  // Current: nothing is written.
  const auto before = fs::last_write_time(quilo("QuiloBINL.dat"));
  const auto sif_before = fs::last_write_time(quilo("winnt.sif"));
  {
    Logged logged;
    // Unchanged inputs must log nothing and leave both modification times alone, so the currency
    // check rewrites neither file.
    EXPECT_EQ(prepare_ris_asset(inputs()), 0);
    EXPECT_TRUE(logged.log.entries.empty());
  }
  EXPECT_EQ(fs::last_write_time(quilo("QuiloBINL.dat")), before);
  EXPECT_EQ(fs::last_write_time(quilo("winnt.sif")), sif_before);

  // Renamed computer: winnt.sif edited, header updated in place, records untouched.
  {
    Logged logged;
    EXPECT_EQ(prepare_ris_asset(inputs("RENAMED")), 0);
    EXPECT_TRUE(logged.has("BINL Inf: Edited\t\t\tOK, " + quilo("winnt.sif").string()));
    EXPECT_TRUE(logged.has("BINL Inf: Updated\tOK, " + quilo("QuiloBINL.dat").string()));
  }
  const std::string renamed = get(quilo("QuiloBINL.dat"));
  ASSERT_EQ(renamed.size(), file.size());
  // Only the computer name field, bytes 381 to 415, may change: it holds "RENAMED" followed by
  // NUL. The rest of the header and all records must match byte for byte.
  EXPECT_EQ(renamed.substr(0, 381), file.substr(0, 381));
  EXPECT_EQ(renamed.substr(381, 8), std::string("RENAMED\0", 8));
  EXPECT_EQ(renamed.substr(416), file.substr(416));
  EXPECT_NE(get(quilo("winnt.sif")).find("\\\\RENAMED\\WIA_RIS_SHARE\\WIA_RIS\\xp_32"), std::string::npos);
}

TEST_F(RisAsset, PlatformVersionAndMissingPieces) {
  // Both I386 and AMD64: an AMD64 asset, boot files still from I386.
  put(head_ / "AMD64" / "PRODSPEC.INI", "[Product Specification]\r\nProduct=x64 stand-in\r\n");
  put(head_ / "AMD64" / "BIOSINFO.INF", "[Version]\r\nDriverVer=03/24/2005,5.2.3790.1830\r\n");
  put(head_ / "AMD64" / "NET.INF", test::net_inf());
  {
    Logged logged;
    EXPECT_EQ(prepare_ris_asset(inputs()), 0);
    EXPECT_TRUE(logged.has("BINL Inf: QuiloBINL.dat, Platform= NTamd64, Parsed INF files= 2 , Used= 1, Filed records= 1  "));
  }
  EXPECT_EQ(get(quilo("ntldr")), "stand-in setup loader");
  const std::string file = get(quilo("QuiloBINL.dat"));
  const auto h = parse_asset_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->os_version, "5.2");
  // A PRODSPEC.INI without Localization gives "?", and with no OEM driver directory oem_drivers is
  // 0.
  EXPECT_EQ(h->localization, "?");
  EXPECT_EQ(h->oem_drivers, 0u);
  EXPECT_NE(get(quilo("winnt.sif")).find("Architecture = \"AMD64\""), std::string::npos);
}

TEST_F(RisAsset, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;  // relative to the head directory
  } cases[] = {
      {"version 6.0", [&] { put(head_ / "I386/BIOSINFO.INF", "[Version]\r\nDriverVer=06/21/2006,6.0.6000.16386\r\n"); },
       "BINL Err: Cannot create WIA; Incorrect OS Version at " + (head_ / "I386/BIOSINFO.INF").string()},
      {"no PRODSPEC.INI", [&] { fs::remove(head_ / "I386/PRODSPEC.INI"); },
       "BINL Err: Cannot create WIA; Couldn't find " + (head_ / "I386/PRODSPEC.INI").string()},
      {"no setup loader cabinet", [&] { fs::remove(head_ / "I386/SETUPLDR.EX_"); },
       "BINL Err: Expanding " + (head_ / "_QUILO_/ntldr").string()},
      {"no ntdetect", [&] { fs::remove(head_ / "I386/NTDETECT.COM"); },
       "BINL Err: Copying " + (head_ / "_QUILO_/ntdetect.com").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh tree, so the single change under test is the only fault
    // present.
    fs::remove_all(head_);
    ASSERT_TRUE(test::make_ris_tree(head_));
    put(head_ / "I386" / "NET.INF", test::net_inf());
    c.change();
    Logged logged;
    EXPECT_EQ(prepare_ris_asset(inputs()), -1);
    EXPECT_TRUE(logged.has(c.message));
    EXPECT_FALSE(fs::exists(quilo("QuiloBINL.dat")));
  }
  // No platform directory: not an asset, nothing made.
  fs::remove_all(head_);
  fs::create_directories(head_);
  // A head with no platform directory is refused before _QUILO_ is created.
  EXPECT_EQ(prepare_ris_asset(inputs()), -1);
  EXPECT_FALSE(fs::exists(head_ / "_QUILO_"));
}

TEST_F(RisAsset, NoRecordsGivesAnswerFileOnly) {
  // A ClassGUID other than the Net one leaves no usable INF: preparation still succeeds and writes
  // winnt.sif but no record file.
  put(head_ / "I386" / "NET.INF", test::net_inf("{00000000-0000-0000-0000-000000000000}"));
  Logged logged;
  EXPECT_EQ(prepare_ris_asset(inputs()), 0);
  EXPECT_TRUE(fs::exists(quilo("winnt.sif")));
  EXPECT_FALSE(fs::exists(quilo("QuiloBINL.dat")));
}

TEST_F(RisAsset, TooManyAdaptersInOneFileLosesOnlyThatFile) {
  put(head_ / "I386" / "A.INF", test::many_adapters_inf(151));
  put(head_ / "I386" / "B.INF", test::net_inf());
  Logged logged;
  EXPECT_EQ(prepare_ris_asset(inputs()), 0);
  // A.INF goes over the limit and is dropped alone. The three parsed files are A.INF, B.INF and
  // BIOSINFO.INF, and only B.INF is used, for three records.
  EXPECT_TRUE(logged.has("BINL Inf: QuiloBINL.dat, Platform= NTx86, Parsed INF files= 3 , Used= 1, Filed records= 3  "));
}

TEST_F(RisAsset, FailedRebuildIsRetriedNextTime) {
  put(head_ / "I386" / "NET.INF", test::net_inf());
  ASSERT_EQ(prepare_ris_asset(inputs()), 0);
  // A new INF changes the stamp, but the rebuild fails: the old file stays and the next run,
  // with the fault gone, still sees the change.
  put(head_ / "I386" / "MORE.INF", test::many_adapters_inf(2));
  const std::string prodspec = get(head_ / "I386/PRODSPEC.INI");
  fs::remove(head_ / "I386/PRODSPEC.INI");
  {
    Logged logged;
    // The failed rebuild must not store the new stamp. Otherwise the restored run would judge the
    // asset current and skip MORE.INF's two records, which the five filed records show are kept.
    EXPECT_EQ(prepare_ris_asset(inputs()), -1);
  }
  put(head_ / "I386/PRODSPEC.INI", prodspec);
  {
    Logged logged;
    EXPECT_EQ(prepare_ris_asset(inputs()), 0);
    EXPECT_TRUE(logged.has("BINL Inf: QuiloBINL.dat, Platform= NTx86, Parsed INF files= 3 , Used= 2, Filed records= 5  "));
  }
}

}  // namespace
}  // namespace quilo::binl
