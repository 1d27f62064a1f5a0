// The NIC driver database over a temporary TFTP root: which heads it loads, the driver-record
// walk and its bounds, the order in which a missing driver is fetched, and that two requests for
// one missing driver fetch it once.
#include "binl/nic_database.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "binl/asset_file.h"
#include "binl/binl_service.h"
#include "core/start_threads.h"
#include "formats/cabinet.h"
#include "platform/unique_fd.h"
#include "platform/log_sink.h"
#include "platform/temp_dir.h"

namespace quilo::binl {
namespace {

namespace fs = std::filesystem;

struct Rec {
  // Any other value is written into the length field as is, to make a record whose length
  // disagrees with its contents.
  int length = -1;  // -1: the record's own size
  uint16_t vendor, device;
  uint32_t subsystem;
  std::string service, driver;
};

// Builds an asset file whose first record follows the header directly; a count of -1 stores the
// real number of records, any other value overrides it.
std::vector<uint8_t> asset_file(const std::vector<Rec>& recs, int count = -1) {
  AssetHeader h;
  h.first_record = kAssetHeaderSize;
  h.driver_count = count < 0 ? static_cast<uint32_t>(recs.size()) : static_cast<uint32_t>(count);
  h.platform = "NTx86";
  const auto head = build_asset_header(h);
  std::vector<uint8_t> out(head.begin(), head.end());
  for (const auto& r : recs) {
    // Each record is 10 bytes of fields plus both NUL-ended texts; kE1000 is 10 + 6 + 10 = 26.
    const size_t size = 10 + r.service.size() + 1 + r.driver.size() + 1;
    const uint16_t len = static_cast<uint16_t>(r.length < 0 ? size : static_cast<size_t>(r.length));
    auto u16 = [&](uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    u16(len);
    u16(r.vendor);
    u16(r.device);
    // The 32-bit subsystem is stored as its low half then its high half.
    u16(uint16_t(r.subsystem));
    u16(uint16_t(r.subsystem >> 16));
    out.insert(out.end(), r.service.begin(), r.service.end());
    out.push_back(0);
    out.insert(out.end(), r.driver.begin(), r.driver.end());
    out.push_back(0);
  }
  return out;
}

// A temporary TFTP root; head() creates WIA_RIS/<name>/<platform> and puts the asset file in the
// head's _QUILO_ directory.
struct Root {
  test::TempDir dir;
  void write(const std::string& rel, const std::string& bytes) const {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
    write(rel, std::string(bytes.begin(), bytes.end()));
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(dir / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(const std::string& rel) const { return fs::exists(dir / rel); }
  void head(const std::string& name, const std::vector<Rec>& recs, const char* platform = "I386") const {
    fs::create_directories(dir / ("WIA_RIS/" + name + "/" + platform));
    write("WIA_RIS/" + name + "/_QUILO_/QuiloBINL.dat", asset_file(recs));
  }
};

// Swaps the process log sink for a collector for the object's lifetime and restores the previous
// sink afterwards, so a test can check what was logged.
struct Logged {
  Logged() { old = set_process_log(&log); }
  ~Logged() { set_process_log(old); }
  LogCollector log;
  LogSink* old;
};

const Rec kE1000{-1, 0x8086, 0x100E, 0x11AB8086, "E1000", "e1000.sys"};

// Only xp and w2k3 load: off_xp is switched off, bad?name is refused, empty has no asset file and
// the asset file at WIA_RIS level is ignored; w2k3 holds both AMD64 and I386 and reports AMD64.
TEST(DriverDatabase, LoadsOnlyActiveHeadsWithAnAssetFile) {
  Root r;
  r.head("xp", {kE1000});
  r.head("w2k3", {kE1000}, "AMD64");
  fs::create_directories(r.dir / "WIA_RIS/w2k3/I386");
  r.head("off_xp", {kE1000});
  r.head("bad?name", {kE1000});
  fs::create_directories(r.dir / "WIA_RIS/empty/I386");
  r.write("WIA_RIS/QuiloBINL.dat", asset_file({kE1000}));
  Logged l;
  DriverDatabase db;
  ASSERT_EQ(build_driver_database(r.dir.path(), "HOST", 2, &db), 0);
  ASSERT_EQ(db.assets.size(), 2u);
  EXPECT_EQ(db.assets[0].key, "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\w2k3");
  EXPECT_EQ(db.assets[0].asset_path, r.dir / "WIA_RIS/w2k3");
  EXPECT_EQ(db.assets[0].platform_dir, "AMD64");
  EXPECT_EQ(db.assets[1].key, "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\xp");
  EXPECT_EQ(db.assets[1].platform_dir, "I386");
  // The asset's image holds the asset file's bytes unchanged.
  EXPECT_EQ(db.assets[1].image, asset_file({kE1000}));
}

// The third argument must be 1 to 50: 0 fails without logging, 51 fails with the abort message,
// and 50 is accepted though only one head exists.
TEST(DriverDatabase, CountOutOfRange) {
  Root r;
  r.head("xp", {kE1000});
  Logged l;
  DriverDatabase db;
  EXPECT_EQ(build_driver_database(r.dir.path(), "HOST", 0, &db), -1);
  EXPECT_TRUE(l.log.entries.empty());
  EXPECT_EQ(build_driver_database(r.dir.path(), "HOST", 51, &db), -1);
  EXPECT_TRUE(l.log.contains("BINL Err: ABORT, WIA_RIS have more than 50 active installation assets"));
  EXPECT_EQ(build_driver_database(r.dir.path(), "HOST", 50, &db), 0);
}

// find_driver_record returns the first record whose vendor and device match, ignoring the
// subsystem; a count above the records stops at the data's end, but any malformed record ends the
// walk with no result even when a match follows it.
TEST(DriverRecords, WalkBoundsAndFirstMatch) {
  const Rec other{-1, 0x10EC, 0x8139, 0, "RTL8139", "rtl8139.sys"};
  const Rec second_e1000{-1, 0x8086, 0x100E, 0, "E1000B", "e1000b.sys"};
  const Rec other_subsystem{-1, 0x8086, 0x100E, 0xDEADBEEF, "E1000", "e1000.sys"};
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool found;
    std::string driver;
  };
  auto cut = asset_file({other, kE1000});
  // Dropping three bytes cuts off the end of kE1000's record.
  cut.resize(cut.size() - 3);
  // A length of 14 leaves four bytes for texts, but "LONGNAME" alone needs nine.
  auto broken_text = asset_file({Rec{14, 0x8086, 0x100E, 0, "LONGNAME", "x.sys"}, second_e1000});
  auto bad_magic = asset_file({kE1000});
  // A wrong first byte means no valid asset header.
  bad_magic[0] = 'X';
  const Case cases[] = {
      {"first of two for one adapter", asset_file({other, kE1000, second_e1000}), true, "e1000.sys"},
      {"subsystem not compared", asset_file({other_subsystem}), true, "e1000.sys"},
      {"beyond the record count", asset_file({other, kE1000}, 1), false, ""},
      {"count above the records", asset_file({other, kE1000}, 1000), true, "e1000.sys"},
      {"record past the file's end", cut, false, ""},
      {"count past the file's end", asset_file({other}, 70000), false, ""},
      {"zero record length stops", asset_file({Rec{0, 1, 1, 0, "", ""}, kE1000}, 2), false, ""},
      {"length past the end stops", asset_file({Rec{0xFFFF, 1, 1, 0, "", ""}, kE1000}, 2), false, ""},
      {"length below the fields stops", asset_file({Rec{4, 1, 1, 0, "", ""}, kE1000}, 2), false, ""},
      {"texts overrunning the record", broken_text, false, ""},
      {"another record's texts overrunning it", asset_file({Rec{14, 1, 1, 0, "LONGNAME", "x.sys"}, kE1000}), false, ""},
      {"no asset header", bad_magic, false, ""},
      {"header only", asset_file({}, 5), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = find_driver_record(c.file, 0x8086, 0x100E, [] { return true; });
    ASSERT_EQ(rec.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(rec->driver_file, c.driver);
    }
  }
}

// The walk consults the callback as it goes and stops at its first false; here the second call
// returns false before the third record, which holds the match.
TEST(DriverRecords, StopsWhenTheServiceStops) {
  const auto file = asset_file({Rec{-1, 1, 1, 0, "A", "a.sys"}, Rec{-1, 1, 1, 0, "B", "b.sys"}, kE1000});
  int asked = 0;
  EXPECT_FALSE(find_driver_record(file, 0x8086, 0x100E, [&] { return ++asked < 2; }));
  EXPECT_EQ(asked, 2);
  const auto rec = find_driver_record(file, 0x8086, 0x100E, [] { return true; });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->service, "E1000");
  // The subsystem is rebuilt from its two halves: 0x11AB8086.
  EXPECT_EQ(rec->subsystem, 0x11AB8086u);
}

// Records every cabinet tried; succeeds for the one named good (writing "from <cabinet>").
struct FakeCabinets {
  std::vector<std::string> tried;
  std::string good;
  CabinetExtractor fn() {
    // Called with the cabinet path, the wanted name and the destination; the written text shows
    // which cabinet supplied the driver.
    return [this](const std::string& cab, std::string_view wanted, const std::string& dest) {
      tried.push_back(cab);
      if (cab != good) return false;
      std::ofstream(dest, std::ios::binary) << "from " << fs::path(cab).filename().string() << ":" << wanted;
      return true;
    };
  }
};

// Builds a DriverAsset without the database and creates the I386 directory, where provided drivers
// are placed even when platform_dir is AMD64.
DriverAsset asset_at(const Root& r, const std::string& head, const std::string& platform) {
  DriverAsset a;
  a.key = "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\" + head;
  a.asset_path = r.dir / ("WIA_RIS/" + head);
  a.platform_dir = platform;
  fs::create_directories(r.dir / ("WIA_RIS/" + head + "/I386"));
  return a;
}

TEST(ProvideDriverFile, CabinetOrder) {
  Root r;
  const DriverAsset a = asset_at(r, "xp", "AMD64");
  const std::string h = a.asset_path + "/";
  // The compressed OEM copy, named with an underscore in place of the last character, is tried
  // first, then the platform directory's cabinets from sp3 down to driver.cab.
  const std::vector<std::string> order = {h + "$OEM$/$1/Drivers/NIC/e1000.Sy_", h + "AMD64/sp3.cab",
                                          h + "AMD64/sp2.cab", h + "AMD64/sp1.cab", h + "AMD64/driver.cab"};
  // Cabinets beside the platform directory are not the distribution's: never opened.
  for (const char* stray : {"sp3.cab", "driver.cab"}) std::ofstream(h + stray) << "cab";
  for (const auto& p : order) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "cab";
  }
  Logged l;
  // Each cabinet in turn is the only one holding the driver: every one before it was tried.
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // A driver already in I386 would be used without any cabinet, so each round starts without it.
    fs::remove(h + "I386/e1000.Sys");
    FakeCabinets cabs;
    cabs.good = order[i];
    ASSERT_EQ(provide_driver_file(a, "e1000.Sys", cabs.fn()), 0);
    EXPECT_EQ(cabs.tried, std::vector<std::string>(order.begin(), order.begin() + i + 1));
    EXPECT_EQ(r.read("WIA_RIS/xp/I386/e1000.Sys"), "from " + fs::path(order[i]).filename().string() + ":e1000.Sys");
  }
  FakeCabinets none;
  fs::remove(h + "I386/e1000.Sys");
  // When no cabinet holds the driver, all five are tried, the failure is logged and no file is
  // left behind.
  EXPECT_EQ(provide_driver_file(a, "e1000.Sys", none.fn()), -1);
  EXPECT_EQ(none.tried, order);
  EXPECT_TRUE(l.log.contains("BINL Err: Finding Driver: e1000.Sys from WIA_RIS: " + a.asset_path));
  EXPECT_FALSE(r.exists("WIA_RIS/xp/I386/e1000.Sys"));
}

// An uncompressed OEM copy is found without regard to case and copied before any cabinet is tried;
// once placed, the I386 file is reused, so a later change to the OEM copy is not picked up.
TEST(ProvideDriverFile, PresentThenOemCopyBeforeCabinets) {
  Root r;
  const DriverAsset a = asset_at(r, "xp", "I386");
  r.write("WIA_RIS/xp/driver.cab", std::string("cab"));
  r.write("WIA_RIS/xp/$OEM$/$1/Drivers/NIC/E1000.SYS", std::string("oem driver"));
  FakeCabinets cabs;
  cabs.good = a.asset_path + "/driver.cab";
  // Names inside the asset are found without regard to case.
  ASSERT_EQ(provide_driver_file(a, "e1000.sys", cabs.fn()), 0);
  EXPECT_TRUE(cabs.tried.empty());
  EXPECT_EQ(r.read("WIA_RIS/xp/I386/e1000.sys"), "oem driver");
  r.write("WIA_RIS/xp/$OEM$/$1/Drivers/NIC/E1000.SYS", std::string("changed"));
  ASSERT_EQ(provide_driver_file(a, "e1000.sys", cabs.fn()), 0);
  EXPECT_EQ(r.read("WIA_RIS/xp/I386/e1000.sys"), "oem driver");
}

TEST(ProvideDriverFile, NamesThatLeaveI386AreRefused) {
  Root r;
  const DriverAsset a = asset_at(r, "xp", "I386");
  r.write("WIA_RIS/xp/$OEM$/$1/Drivers/NIC/x.sys", std::string("x"));
  Logged l;
  for (const char* name : {"../x.sys", "..\\x.sys", "", "..", "sub/x.sys"}) {
    SCOPED_TRACE(name);
    FakeCabinets cabs;
    EXPECT_EQ(provide_driver_file(a, name, cabs.fn()), -1);
    EXPECT_TRUE(cabs.tried.empty());
  }
  EXPECT_FALSE(r.exists("WIA_RIS/x.sys"));
}

// Four threads request the same missing driver; the 200 ms sleep keeps the first fetch running
// while the others arrive, and all four succeed with one extraction.
TEST(ProvideDriverFile, OneFetchForConcurrentRequests) {
  Root r;
  const DriverAsset a = asset_at(r, "xp", "I386");
  r.write("WIA_RIS/xp/I386/driver.cab", std::string("cab"));
  std::atomic<int> extractions{0};
  const CabinetExtractor slow = [&](const std::string&, std::string_view, const std::string& dest) {
    ++extractions;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(dest, std::ios::binary) << "driver";
    return true;
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { ok += provide_driver_file(a, "e1000.sys", slow) == 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(extractions.load(), 1);
  EXPECT_EQ(r.read("WIA_RIS/xp/I386/e1000.sys"), "driver");
}

// Probes with paths that do not exist; the error mentions "not built" only when cabinet support is
// absent.
bool extraction_built() {
  std::string error;
  extract_cabinet_file("/nonexistent.cab", "x", "/nonexistent.out", &error);
  return error.find("not built") == std::string::npos;
}

// A real cabinet made by gcab: a .sy_ in the OEM directory is expanded once and then no more.
TEST(ProvideDriverFile, CompressedOemDriverExpandedOnce) {
  if (!extraction_built()) GTEST_SKIP() << "cabinet extraction not available in this build";
  Root r;
  const DriverAsset a = asset_at(r, "xp", "I386");
  const fs::path work = r.dir / "work";
  fs::create_directories(work);
  std::ofstream(work / "netdrv.sys", std::ios::binary) << std::string(5000, 'D') << "end";
  const fs::path nic = r.dir / "WIA_RIS/xp/$OEM$/$1/Drivers/NIC";
  fs::create_directories(nic);
  const std::string cmd = "cd '" + work.string() + "' && gcab -c -z '" + (nic / "netdrv.sy_").string() +
                          "' netdrv.sys >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const CabinetExtractor real = [](const std::string& cab, std::string_view wanted, const std::string& dest) {
    return extract_cabinet_file(cab, wanted, dest);
  };
  // The request is upper case while the OEM file is lower case, so the expansion also relies on
  // case-free lookup.
  ASSERT_EQ(provide_driver_file(a, "NETDRV.SYS", real), 0);
  const std::string placed = r.read("WIA_RIS/xp/I386/NETDRV.SYS");
  EXPECT_EQ(placed, std::string(5000, 'D') + "end");
  struct stat before;
  ASSERT_EQ(::stat((r.dir / "WIA_RIS/xp/I386/NETDRV.SYS").c_str(), &before), 0);
  int calls = 0;
  const CabinetExtractor counting = [&](const std::string&, std::string_view, const std::string&) {
    ++calls;
    return false;
  };
  ASSERT_EQ(provide_driver_file(a, "NETDRV.SYS", counting), 0);
  EXPECT_EQ(calls, 0);
  struct stat after;
  ASSERT_EQ(::stat((r.dir / "WIA_RIS/xp/I386/NETDRV.SYS").c_str(), &after), 0);
  // The counting extractor is never called and the inode is unchanged, so the placed file was
  // reused and not rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// OriSrc selects the asset by case-sensitive key and only that asset's records are searched: an
// adapter known only to another asset is not found without a log, while an unknown or switched-off
// source logs the error with VEN, DEV and OriSrc.
TEST(FindDriver, SourceSelectsTheAsset) {
  Root r;
  r.head("xp", {Rec{-1, 0x10EC, 0x8139, 0, "RTL8139", "rtl8139.sys"}});
  r.head("off_w2k", {kE1000});
  r.head("w2k", {kE1000});
  r.write("WIA_RIS/w2k/I386/e1000.sys", std::string("present"));
  r.write("WIA_RIS/xp/I386/rtl8139.sys", std::string("present"));
  r.write("WIA_RIS/off_w2k/I386/e1000.sys", std::string("present"));
  Logged l;
  DriverDatabase db;
  ASSERT_EQ(build_driver_database(r.dir.path(), "HOST", 2, &db), 0);
  const auto never = [](const std::string&, std::string_view, const std::string&) { return false; };
  const auto keep = [] { return true; };
  struct Case {
    const char* name;
    std::string ori;
    uint16_t vendor, device;
    bool found;
    bool unknown_source;
  } cases[] = {
      {"w2k's adapter", "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\w2k", 0x8086, 0x100E, true, false},
      {"adapter of another asset", "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\xp", 0x8086, 0x100E, false, false},
      {"switched-off head", "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\off_w2k", 0x8086, 0x100E, false, true},
      {"unknown source", "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\nt4", 0x8086, 0x100E, false, true},
      {"letter case of the source", "\\\\host\\WIA_RIS_SHARE\\WIA_RIS\\w2k", 0x8086, 0x100E, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    l.log.entries.clear();
    // The compare length covers the text plus its NUL.
    NcqRequest q{c.vendor, c.device, static_cast<uint16_t>(c.ori.size() + 1), c.ori};
    const auto rec = find_driver(db, q, keep, never);
    EXPECT_EQ(rec.has_value(), c.found);
    EXPECT_EQ(l.log.contains("BINL Err: Matching WIA_RIS data not found, VEN=8086 DEV=100E OriSrc=" + c.ori),
              c.unknown_source);
  }
  // A driver that cannot be provided counts as not found.
  fs::remove(r.dir / "WIA_RIS/w2k/I386/e1000.sys");
  NcqRequest q{0x8086, 0x100E, 40, "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\w2k"};
  EXPECT_FALSE(find_driver(db, q, keep, never));
  EXPECT_TRUE(l.log.contains("BINL Err: Finding Driver: e1000.sys from WIA_RIS: "));
}

UniqueFd loopback_socket(sockaddr_in* addr) {
  // The zeroed address has port 0, so bind picks a free port and getsockname reads it back; any
  // failure returns an empty descriptor.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(addr), &len) != 0)
    return UniqueFd();
  return fd;
}

std::vector<uint8_t> ncq_bytes(uint16_t vendor, uint16_t device, const std::string& ori) {
  std::vector<uint8_t> m(kNcqOffOriSrc, 0);
  const uint8_t sig[] = {0x81, 'N', 'C', 'Q'};
  std::memcpy(m.data(), sig, 4);
  m[36] = vendor & 0xFF, m[37] = vendor >> 8, m[38] = device & 0xFF, m[39] = device >> 8;
  // The compare length is written as one byte, so it only fits texts under 255 characters.
  m[52] = static_cast<uint8_t>(ori.size() + 1);
  m.insert(m.end(), ori.begin(), ori.end());
  m.push_back(0);
  return m;
}

// Polls in 50 ms slices until want datagrams arrive or the deadline passes; a poll with nothing
// ready just loops.
std::vector<std::vector<uint8_t>> receive_all(int fd, size_t want, int timeout_ms) {
  std::vector<std::vector<uint8_t>> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.emplace_back(buf, buf + n);
  }
  return out;
}

// The proxyDHCP hand-off in process: which datagrams are taken, the answers on the wire, the cap
// on answer threads under a flood, and a release that leaves no answer running.
TEST(OfferDatagram, AnswersCapAndRelease) {
  Root r;
  r.head("xp", {kE1000});
  r.write("WIA_RIS/xp/I386/e1000.sys", std::string("driver"));
  sockaddr_in server_addr, client_addr;
  UniqueFd server = loopback_socket(&server_addr);
  UniqueFd client = loopback_socket(&client_addr);
  ASSERT_TRUE(server && client);
  const auto known = ncq_bytes(0x8086, 0x100E, "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\xp");
  const auto unknown = ncq_bytes(0x1234, 0x5678, "\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\xp");
  const std::vector<uint8_t> dhcp(300, 1), ncr = {0x82, 'N', 'C', 'R', 4, 0, 0, 0};

  set_service_running(kSlotBinl, true);
  // Before the database is there (ready flag 1) an NCQ is taken and dropped.
  EXPECT_TRUE(offer_binl_datagram(server.get(), known.data(), known.size(), client_addr));
  ASSERT_EQ(load_driver_database(r.dir.path(), "HOST", 1), 0);
  binl_ready_flag().store(0);
  // Only BINL messages are taken: DHCP is refused, while an NCR is taken and not answered, so
  // exactly two replies arrive.
  EXPECT_FALSE(offer_binl_datagram(server.get(), dhcp.data(), dhcp.size(), client_addr));
  EXPECT_TRUE(offer_binl_datagram(server.get(), ncr.data(), ncr.size(), client_addr));
  EXPECT_TRUE(offer_binl_datagram(server.get(), known.data(), known.size(), client_addr));
  EXPECT_TRUE(offer_binl_datagram(server.get(), unknown.data(), unknown.size(), client_addr));
  auto replies = receive_all(client.get(), 2, 5000);
  ASSERT_EQ(replies.size(), 2u);
  // The two answers may be sent in either order, so they are sorted by size: the 12-byte negative
  // reply first.
  std::sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const auto negative = build_negative_ncr();
  EXPECT_EQ(replies[0], std::vector<uint8_t>(negative.begin(), negative.end()));
  EXPECT_EQ(replies[1], build_ncr(0x8086, 0x100E, "e1000.sys", "E1000"));
  EXPECT_TRUE(receive_all(client.get(), 1, 300).empty()) << "the datagram before the load was answered";

  // A flood: never more than the cap alive, and answers still go out.
  int peak = 0;
  for (int i = 0; i < 500; ++i) {
    offer_binl_datagram(server.get(), known.data(), known.size(), client_addr);
    // The live count is sampled after every offer, so a peak over the cap would show.
    peak = std::max(peak, live_answer_threads());
  }
  EXPECT_LE(peak, kMaxAnswerThreads);
  binl_ready_flag().store(1);
  // With the flag back at 1, the release waits for every answer thread, so none is alive right
  // after it.
  release_driver_database();
  EXPECT_EQ(live_answer_threads(), 0);
  EXPECT_GT(receive_all(client.get(), 500, 2000).size(), 0u);
  // After the release nothing is answered, even with the flag lowered again.
  binl_ready_flag().store(0);
  EXPECT_TRUE(offer_binl_datagram(server.get(), known.data(), known.size(), client_addr));
  EXPECT_TRUE(receive_all(client.get(), 1, 300).empty());
  binl_ready_flag().store(1);
  // The BINL slot is restored so later tests find it stopped.
  set_service_running(kSlotBinl, false);
}

}  // namespace
}  // namespace quilo::binl
