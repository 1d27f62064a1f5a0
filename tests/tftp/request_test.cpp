/*
 * Tests check_tftp_request, which parses an RRQ or WRQ datagram, normalises the file name, applies
 * the security level and reports a refusal as a TFTP error code plus a log line. FakeFs stands in
 * for the file lookup the check receives as a LookupFn. normalise_name and block_count are tested
 * on their own.
 */
#include <gtest/gtest.h>

#include <map>

#include "request_helpers.h"
#include "tftp/tftp_request.h"

namespace quilo::tftp {
namespace {

using test::buffer;
using test::datagram;

// A small file system: names (after normalisation) to sizes; "outside" names leave the root.
struct FakeFs {
  // Sizes by normalised name; a name not here is reported as not existing.
  std::map<std::string, uint64_t> files;
  LookupFn fn() {
    // The lambda captures this, so the FakeFs must outlive every call of the returned function.
    return [this](const std::string& name) {
      FileLookup f;
      f.path = "/srv/" + name;
      auto it = files.find(name);
      f.exists = it != files.end();
      f.size = f.exists ? it->second : 0;
      // A name counts as outside the root when it holds ".." or starts with "link".
      f.inside = name.find("..") == std::string::npos && name.rfind("link", 0) != 0;
      return f;
    };
  }
};

// The working directory matches the /srv prefix FakeFs puts on every path.
RequestSettings settings(int level) {
  RequestSettings s;
  s.security_level = level;
  s.working_directory = "/srv";
  return s;
}

// Malformed requests give code 4 with log level 0; refused access gives code 2 with level 1. Names
// in the log lines show slashes turned into backslashes.
TEST(RequestCheck, RefusalsGiveTheirCodeAndLine) {
  struct Case {
    const char* what;
    std::vector<uint8_t> dgram;
    int level;
    int code;
    int log_level;
    std::string line;
  };
  // 300 characters is over the name limit, so the request is refused before any lookup.
  std::string long_name(300, 'a');
  // A read request whose name runs to the end of the datagram without a NUL.
  std::vector<uint8_t> no_nul = {0, 1, 'a', 'b', 'c'};
  std::vector<Case> cases = {
      {"opcode 9", datagram(9, {"f", "octet"}), 1, 4, 0,
       "TFTP Err: Unexpected request 9 from peer; returning EBADOP"},
      {"DATA on port 69", datagram(3, {"f"}), 1, 4, 0,
       "TFTP Err: Unexpected request 3 from peer; returning EBADOP"},
      {"name of 300", datagram(1, {long_name, "octet"}), 1, 4, 0,
       "TFTP Err: File name too long; returning EBADOP"},
      {"percent", datagram(1, {"a%20b", "octet"}), 1, 2, 1,
       "TFTP Err: unable to handle filenames with a percent sign"},
      {"mode image", datagram(1, {"f", "image"}), 1, 4, 0, "TFTP Err: Incorrect message"},
      {"no NUL terminator", no_nul, 1, 4, 0, "TFTP Err: Incorrect message"},
      {"write at level 3", datagram(2, {"up.bin", "octet"}), 3, 2, 1,
       "TFTP Err: EACCESS on file <up.bin> Error: Permission denied"},
      {"dotdot at 1", datagram(1, {"../etc/passwd", "octet"}), 1, 2, 1,
       "TFTP Err: EACCESS on file <..\\etc\\passwd> Error: Permission denied"},
      {"dotdot at 2", datagram(1, {"a/../../x", "octet"}), 2, 2, 1,
       "TFTP Err: EACCESS on file <a\\..\\..\\x> Error: Permission denied"},
      {"dotdot at 3", datagram(1, {"..", "octet"}), 3, 2, 1,
       "TFTP Err: EACCESS on file <..> Error: Permission denied"},
      {"double backslash", datagram(1, {"a\\\\b", "octet"}), 1, 2, 1,
       "TFTP Err: EACCESS on file <a\\\\b> Error: Permission denied"},
      {"link out of root", datagram(1, {"link/passwd", "octet"}), 1, 2, 1,
       "TFTP Err: EACCESS on file <link\\passwd> Error: Permission denied"},
      {"level 2 write of missing file", datagram(2, {"new.bin", "octet"}), 2, 2, 1,
       "TFTP Err: EACCESS on file <new.bin> Error: No such file or directory"},
      {"level 2 write over data", datagram(2, {"full.bin", "octet"}), 2, 2, 1,
       "TFTP Err: EACCESS on file <full.bin> Error: Permission denied"},
  };
  // At level 2 a write must replace an existing empty file: the missing new.bin and the 10-byte
  // full.bin are refused, and empty.bin passes in the next test.
  FakeFs fs;
  fs.files = {{"full.bin", 10}, {"empty.bin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogList log;
    // A fresh log per case, so the last line is this case's refusal.
    RequestCheck r = check_tftp_request(buffer(c.dgram), settings(c.level), fs.fn(), &log);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, c.code);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, c.log_level);
    EXPECT_EQ(log.back().text, c.line);
  }
}

TEST(RequestCheck, SecurityLevelsPassWhatTheyShould) {
  struct Case {
    const char* what;
    uint16_t opcode;
    std::string name;
    int level;
    bool ok;
  };
  // Level 0 lets ".." and names outside the root through, level 3 still allows reads, and levels 0
  // and 1 allow writes.
  std::vector<Case> cases = {
      {"read at 3", 1, "boot/pxelinux.0", 3, true},
      {"write at 1", 2, "up.bin", 1, true},
      {"write at 0", 2, "up.bin", 0, true},
      {"write of empty at 2", 2, "empty.bin", 2, true},
      {"read at 2", 1, "full.bin", 2, true},
      {"dotdot at 0", 1, "../x", 0, true},
      {"outside at 0", 1, "link/x", 0, true},
  };
  FakeFs fs;
  fs.files = {{"full.bin", 10}, {"empty.bin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestCheck r = check_tftp_request(buffer(datagram(c.opcode, {c.name, "octet"})),
                                        settings(c.level), fs.fn(), nullptr);
    EXPECT_EQ(r.ok, c.ok) << r.error_code;
  }
}

TEST(RequestCheck, ModesAndLogLines) {
  struct Case {
    const char* mode;
    int value;
  };
  // Mode names match regardless of case: octet and binary give 0, netascii and ASCII give 1, mail
  // gives 2.
  for (const Case& c : std::vector<Case>{{"octet", 0}, {"OCTET", 0}, {"binary", 0},
                                         {"netascii", 1}, {"ASCII", 1}, {"mail", 2}}) {
    SCOPED_TRACE(c.mode);
    LogList log;
    FakeFs fs;
    RequestCheck r =
        check_tftp_request(buffer(datagram(1, {"f.bin", c.mode, "blksize", "1024"})),
                           settings(3), fs.fn(), &log);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.mode, c.value);
    // For "octet", 2 opcode bytes + "f.bin" and its NUL (6) + "octet" and its NUL (6) put the
    // first option at offset 14.
    EXPECT_EQ(r.options_at, 2u + 6 + strlen(c.mode) + 1);
    bool found = false;
    for (auto& e : log)
      if (e.level == 1 && e.text == std::string("TFTP Inf: Read file <f.bin>. Mode ") + c.mode)
        found = true;
    EXPECT_TRUE(found);
  }
}

TEST(RequestCheck, NameNormalisation) {
  struct Case {
    const char* in;
    bool translate, virtual_root;
    const char* out;
  };
  // Translation turns slashes into backslashes and upper-cases a drive letter; the virtual root
  // drops only one leading separator, so "\\\\x" keeps one.
  std::vector<Case> cases = {
      {"boot/pxelinux.0", true, false, "boot\\pxelinux.0"},
      {"boot/pxelinux.0", false, false, "boot/pxelinux.0"},
      {"c:\\boot\\x", true, false, "C:\\boot\\x"},
      {"\\Boot\\BCD", true, true, "Boot\\BCD"},
      {"/Boot/BCD", true, true, "Boot\\BCD"},
      {"\\\\x", true, true, "\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string n = c.in;
    normalise_name(n, c.translate, c.virtual_root);
    EXPECT_EQ(n, c.out);
  }
}

TEST(RequestCheck, FinalPathLimit) {
  RequestSettings s = settings(1);
  // A working directory of 201 characters leaves room for a 57-character name but not for 58.
  s.working_directory = "/" + std::string(200, 'r');
  FakeFs fs;
  LogList log;
  RequestCheck r =
      check_tftp_request(buffer(datagram(1, {std::string(58, 'n'), "octet"})), s, fs.fn(), &log);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code, 4);
  // This refusal's line differs from the datagram-length one by a comma where the other has a
  // semicolon.
  EXPECT_EQ(log.back().text, "TFTP Err: File name too long, returning EBADOP");
  r = check_tftp_request(buffer(datagram(1, {std::string(57, 'n'), "octet"})), s, fs.fn(), &log);
  EXPECT_TRUE(r.ok);
}

// block_count is size / blksize + 1: 1024 gives 2 + 1 = 3 blocks with an empty last one, 1023
// gives 1 + 1 = 2, an empty file gives one empty block, and 41943040 / 512 + 1 = 81921.
TEST(RequestCheck, BlockCount) {
  EXPECT_EQ(block_count(1024, 512), 3u);
  EXPECT_EQ(block_count(1023, 512), 2u);
  EXPECT_EQ(block_count(0, 512), 1u);
  EXPECT_EQ(block_count(40u * 1024 * 1024, 512), 81921u);
}

}  // namespace
}  // namespace quilo::tftp
