/*
 * Tests `extract_cabinet_file` against real cabinets and against hand-built SZDD and KWAJ
 * single-file archives. Before each test, the fixture writes two source files into a fresh
 * temporary directory, sets a fixed modification time on both, and has gcab pack them into
 * plain.cab and a compressed zip.cab. The tests then check several things: members are found by
 * name without regard to case, an existing destination is replaced, the stored time comes back,
 * and an archive reached through a symlink opens. Each failure must return false with a telling
 * message and leave the output directory empty.
 */
#include "formats/cabinet.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/temp_dir.h"

namespace quilo {
namespace {

// Streams the whole file through its buffer in binary mode. A file that cannot be opened yields an
// empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary ofstream truncates any existing file, so each call fully replaces the previous
// contents.
void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool exists(const std::string& path) {
  struct stat st;
  // Uses `lstat` rather than `stat`, so a symlink counts as present even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// Lists a directory's entries except "." and "..". A directory that cannot be opened gives an
// empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* de = readdir(d))
      if (std::string(de->d_name) != "." && std::string(de->d_name) != "..") out.push_back(de->d_name);
    closedir(d);
  }
  // Sorting makes the result independent of `readdir` order, so tests can compare it with a
  // literal vector.
  std::sort(out.begin(), out.end());
  return out;
}

// 2005-06-07 08:09:10 local time, as a cabinet stores it.
time_t stored_time() {
  // Cabinets keep DOS date-times at two-second resolution, so an even seconds value like 10
  // survives the round trip exactly.
  std::tm tm{};
  tm.tm_year = 105;
  tm.tm_mon = 5;
  tm.tm_mday = 7;
  tm.tm_hour = 8;
  tm.tm_min = 9;
  tm.tm_sec = 10;
  // A value of -1 lets `mktime` decide daylight saving itself, so the result matches the local
  // wall-clock time whatever the season.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Each test gets its own `TempDir`, so archives and outputs never leak between tests.
class Cabinets : public ::testing::Test {
 protected:
  void SetUp() override {
    // An `ASSERT` in `SetUp` stops the test before any path is built from an empty directory name.
    ASSERT_FALSE(dir_.path().empty());
    ::mkdir((dir_ / "src").c_str(), 0755);
    ::mkdir((dir_ / "out").c_str(), 0755);
    std::string big;
    // Each line is about 32 bytes, so the driver totals roughly 640 KB. That spreads it over many
    // cabinet data blocks instead of one.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a stand-in driver\n";
    spit(dir_ / "src/SETUPLDR.EXE", "MZ stand-in setup loader");
    spit(dir_ / "src/e100b.sys", big);
    // Both the access time and the modification time are set, so gcab records the fixed time that
    // the tests later expect on extracted files.
    const struct utimbuf t{stored_time(), stored_time()};
    ::utime((dir_ / "src/SETUPLDR.EXE").c_str(), &t);
    ::utime((dir_ / "src/e100b.sys").c_str(), &t);
    for (const char* flags : {"-c -n", "-c -n -z"}) {
      // The flag set containing 'z' (compression) produces zip.cab, and the other produces
      // plain.cab.
      const std::string cab = dir_ / (std::string(flags).find('z') != std::string::npos ? "zip.cab" : "plain.cab");
      // Changing into src first means the members are stored under bare names, while the archive
      // is written by its absolute path in the temp directory.
      const std::string cmd = "cd " + dir_.path() + "/src && gcab " + flags + " " + cab + " SETUPLDR.EXE e100b.sys";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  test::TempDir dir_;
};

TEST_F(Cabinets, TakesOneMemberWithoutRegardToCase) {
  for (const char* cab : {"plain.cab", "zip.cab"}) {
    for (const char* wanted : {"e100b.sys", "E100B.SYS"}) {
      SCOPED_TRACE(std::string(cab) + " " + wanted);
      const std::string dest = dir_ / "out/driver";
      // A file already at the destination must be overwritten, not appended to or left in place.
      spit(dest, "an older file that is replaced");
      std::string error;
      ASSERT_TRUE(extract_cabinet_file(dir_ / cab, wanted, dest, &error)) << error;
      EXPECT_EQ(slurp(dest), slurp(dir_ / "src/e100b.sys"));
      struct stat st {};
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      // The extracted file must carry the time stored in the cabinet, not the time of extraction.
      EXPECT_EQ(st.st_mtime, stored_time());
      EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"driver"});  // no temporary left
    }
  }
}

TEST_F(Cabinets, ArchiveReachedThroughALink) {
  // The archive is handed over only through a symlink, so extraction must follow links to a
  // regular file.
  ASSERT_EQ(::symlink((dir_ / "zip.cab").c_str(), (dir_ / "link.cab").c_str()), 0);
  std::string error;
  EXPECT_TRUE(extract_cabinet_file(dir_ / "link.cab", "SETUPLDR.EXE", dir_ / "out/ntldr", &error)) << error;
  EXPECT_EQ(slurp(dir_ / "out/ntldr"), "MZ stand-in setup loader");
}

TEST_F(Cabinets, FailuresLeaveNothingAndSayWhy) {
  const std::string plain = slurp(dir_ / "plain.cab");
  const std::string zip = slurp(dir_ / "zip.cab");
  std::string corrupt = zip;
  // XOR-ing the last 200 bytes with 0x5A damages the compressed data of zip.cab while leaving its
  // header readable.
  for (size_t i = corrupt.size() - 200; i < corrupt.size(); ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  spit(dir_ / "corrupt.cab", corrupt);
  // Half of plain.cab keeps a valid header but cuts off member data.
  spit(dir_ / "short.cab", plain.substr(0, plain.size() / 2));
  spit(dir_ / "text.cab", "this is no cabinet at all");
  // Two bytes are fewer than any signature needs.
  spit(dir_ / "tiny.cab", "MS");
  struct Case {
    const char* name;
    std::string archive;
    const char* wanted;
    const char* says;
  } cases[] = {
      {"member missing", dir_ / "plain.cab", "other.sys", "holds no file other.sys"},
      {"corrupt compressed data", dir_ / "corrupt.cab", "e100b.sys", "e100b.sys"},
      {"cut short", dir_ / "short.cab", "e100b.sys", "short.cab"},
      {"not a cabinet", dir_ / "text.cab", "e100b.sys", "neither a cabinet"},
      {"too short for a signature", dir_ / "tiny.cab", "e100b.sys", "too short"},
      {"archive missing", dir_ / "none.cab", "e100b.sys", "cannot open"},
      {"archive is a directory", dir_ / "src", "e100b.sys", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(extract_cabinet_file(c.archive, c.wanted, dir_ / "out/driver", &error));
    // Each message must contain a fragment naming the cause, the member or the archive.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Whatever the failure, nothing partial or temporary may remain in out.
    EXPECT_TRUE(names_in(dir_ / "out").empty());
  }
}

// compress.exe's SZDD: header, 'A', the missing last character of the name, the length, then
// LZSS where a control byte of 0xFF announces eight literal bytes.
std::string szdd(const std::string& data, char missing, uint32_t declared) {
  // The eight magic bytes are copied with an explicit length so that the embedded high bytes are
  // taken as they are.
  std::string out("SZDD\x88\xF0\x27\x33", 8);
  out += 'A';
  out += missing;
  // The declared length is written as four little-endian bytes, so the header totals 8 + 1 + 1 + 4
  // = 14 bytes.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
  // The 40-byte test data gives five chunks. Each 0xFF control byte is followed by eight literals,
  // so the output is 14 + 45 = 59 bytes.
  for (size_t i = 0; i < data.size(); i += 8) {
    out += '\xFF';
    out += data.substr(i, 8);
  }
  return out;
}

// KWAJ with method 0 (stored) and a declared length.
std::string kwaj(const std::string& data, uint32_t declared) {
  std::string out("KWAJ\x88\xF0\x27\xD1", 8);
  // An offset of 18 equals the 8 magic bytes plus three 16-bit fields plus the 4-byte length, so
  // the data starts right after the header.
  const uint16_t method = 0, offset = 18, flags = 1;
  for (uint16_t v : {method, offset, flags}) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  for (int i = 0; i < 4; ++i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
  return out + data;
}

TEST_F(Cabinets, CompressedSingleFiles) {
  const std::string data = "stand-in STARTROM.N12 boot program bytes";
  const uint32_t n = static_cast<uint32_t>(data.size());
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    const char* wanted;
    bool ok;
  } cases[] = {
      {"SZDD with its missing character", "STARTROM.N1_", szdd(data, '2', n), "startrom.n12", true},
      {"SZDD other last character", "STARTROM.N1_", szdd(data, '2', n), "STARTROM.N13", false},
      {"SZDD other name", "STARTROM.N1_", szdd(data, '2', n), "OTHER.N12", false},
      {"SZDD declares more than it holds", "STARTROM.N1_", szdd(data, '2', n + 100), "STARTROM.N12", false},
      {"SZDD holds more than it declares", "STARTROM.N1_", szdd(data, '2', n - 10), "STARTROM.N12", false},
      {"SZDD declares far more than data can give", "STARTROM.N1_", szdd(data, '2', 0x7FFFFFFF), "STARTROM.N12", false},
      {"KWAJ stored", "NTDETECT.CO_", kwaj(data, n), "NTDETECT.COM", true},
      {"KWAJ holds more than it declares", "NTDETECT.CO_", kwaj(data, n - 1), "NTDETECT.COM", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites its archive file, so the SZDD cases all reuse STARTROM.N1_.
    spit(dir_ / c.file, c.bytes);
    std::string error;
    const std::string dest = dir_ / "out/file";
    EXPECT_EQ(extract_cabinet_file(dir_ / c.file, c.wanted, dest, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(slurp(dest), data);
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_FALSE(exists(dest));
    }
    ::unlink(dest.c_str());
    EXPECT_TRUE(names_in(dir_ / "out").empty());
  }
}

}  // namespace
}  // namespace quilo
