// The empty hive byte for byte against golden bytes written out by hand, its checksum, and
// libhivex accepting it for reading and writing.
#include <gtest/gtest.h>
#include <hivex.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/hive_file.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

// Stored little-endian, this value gives the bytes in `kTimeHex`: 0x50 first and 0x01 last.
constexpr uint64_t kTime = 0x01DA0B1C2D3E4F50ull;

// Reads hex byte pairs and skips single spaces. Adjacent literals joined without a space, such as
// "ff""00", still parse, because pairs are taken two characters at a time. A trailing lone
// character is ignored.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The caller must keep `at + n` within the vector's size, since the iterators are not checked.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return {b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)};
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string kTimeHex = "50 4f 3e 2d 1c 0b da 01";

TEST(EmptyHive, BytesMatchTheGoldenLayout) {
  const std::vector<uint8_t> h = empty_hive_bytes(kTime, "QuiloBCD");
  // A fresh hive is exactly two 4096-byte pages: the header page and one bin.
  ASSERT_EQ(h.size(), 8192u);

  // Every byte that is not listed below is zero.
  std::vector<uint8_t> expected(8192, 0);
  auto put = [&](size_t at, const std::string& bytes) {
    const std::vector<uint8_t> b = hex(bytes);
    std::copy(b.begin(), b.end(), expected.begin() + static_cast<long>(at));
  };
  // The time stamp starts at header offset 12, after the first twelve listed bytes.
  put(0, "72 65 67 66 02 00 00 00 02 00 00 00" + kTimeHex +
             "01 00 00 00 03 00 00 00 00 00 00 00 01 00 00 00 20 00 00 00 00 10 00 00 01 00 00 00");
  // "C:\Quilo\boot\bcd" in UTF-16LE.
  put(48, "43 00 3a 00 5c 00 51 00 75 00 69 00 6c 00 6f 00 5c 00 62 00 6f 00 6f 00 74 00 5c 00 62 00 63 00 64 00");
  put(112, "f2 b7 f4 a4 6e 2a 2b 4e 9c 5d 3f 1e 8d 6a 7b 01");
  put(128, "f2 b7 f4 a4 6e 2a 2b 4e 9c 5d 3f 1e 8d 6a 7b 01");
  put(148, "f3 b7 f4 a4 6e 2a 2b 4e 9c 5d 3f 1e 8d 6a 7b 01 72 6d 74 6d");
  put(4096, "68 62 69 6e 00 00 00 00 00 10 00 00");
  put(4116, kTimeHex);
  put(4128,
      "a0 ff ff ff 6e 6b 2c 00" + kTimeHex +
          "00 00 00 00 a8 07 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"
          "00 00 00 00 ff ff ff ff 80 00 00 00 ff ff ff ff 16 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 51 75 69 6c 6f 42 43 44");
  put(4224,
      "70 ff ff ff 73 6b 00 00 80 00 00 00 80 00 00 00 01 00 00 00 74 00 00 00"
      // descriptor: self-relative, DACL present; owner 72, group 88, no SACL, DACL 20
      "01 00 04 88 48 00 00 00 58 00 00 00 00 00 00 00 14 00 00 00"
      "02 00 34 00 02 00 00 00"
      "00 02 18 00 3f 00 0f 00 01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"
      "00 02 14 00 3f 00 0f 00 01 01 00 00 00 00 00 05 12 00 00 00"
      "01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"
      "01 05 00 00 00 00 00 05 15 00 00 00 4c 49 55 51 4f 4f 4f 42 53 41 43 54 01 02 00 00");
  put(4368, "f0 0e 00 00");

  // The checksum is the XOR of the header words before it, computed here on its own.
  uint32_t sum = 0;
  // XORs the 127 little-endian 32-bit words in bytes 0 to 507. The result goes into bytes 508 to
  // 511 and ends the 512-byte header.
  for (size_t i = 0; i < 508; i += 4)
    sum ^= uint32_t(expected[i]) | uint32_t(expected[i + 1]) << 8 | uint32_t(expected[i + 2]) << 16 |
           uint32_t(expected[i + 3]) << 24;
  expected[508] = uint8_t(sum);
  expected[509] = uint8_t(sum >> 8);
  expected[510] = uint8_t(sum >> 16);
  expected[511] = uint8_t(sum >> 24);

  // The region sizes add up to the whole file: 512 + 3584 + 32 + 96 + 144 + 3824 = 8192. A failure
  // therefore names the region that differs.
  for (const auto& [at, n, what] : std::vector<std::tuple<size_t, size_t, const char*>>{
           {0, 512, "header"}, {512, 3584, "header padding"}, {4096, 32, "bin header"},
           {4128, 96, "root key cell"}, {4224, 144, "security cell"}, {4368, 3824, "free cell"}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(slice(h, at, n), slice(expected, at, n));
  }
  // The library's checksum must agree with the one computed independently above.
  EXPECT_EQ(hive_header_checksum(h), sum);
}

TEST(EmptyHive, NameAndTimeAreTheOnlyInputs) {
  const std::vector<uint8_t> a = empty_hive_bytes(kTime, "QuiloBCD");
  const std::vector<uint8_t> b = empty_hive_bytes(kTime + 1, "QuiloBCD");
  // The time stamps, and the checksum over the header's, are all that differs.
  std::vector<size_t> differing;
  // Adding 1 to `kTime` changes only its low byte from 0x50 to 0x51 with no carry. So each time
  // stamp differs in one byte, and so does the checksum's low byte.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) differing.push_back(i);
  // Offsets 12, 4116 and 4136 are the time stamps in the header, the bin header and the root key
  // cell (4128 + 8).
  EXPECT_EQ(differing, (std::vector<size_t>{12, 508, 4116, 4136}));

  const std::vector<uint8_t> s = empty_hive_bytes(kTime, "Sixteen_chars_16");
  ASSERT_EQ(s.size(), 8192u);
  // The 16-bit name length sits at offset 76 of the root key cell. For a 16-character name it
  // reads 0x0010.
  EXPECT_EQ(slice(s, 4128 + 76, 2), hex("10 00"));
  // The name starts at 4128 + 80 = 4208, so a 16-character name ends exactly at 4224, where the
  // security cell begins.
  EXPECT_EQ(std::string(s.begin() + 4208, s.begin() + 4224), "Sixteen_chars_16");
  EXPECT_EQ(hive_header_checksum(s), uint32_t(s[508] | s[509] << 8 | s[510] << 16 | uint32_t(s[511]) << 24));

  // An empty name and a 17-character name both yield an empty vector instead of a hive.
  EXPECT_TRUE(empty_hive_bytes(kTime, "").empty());
  EXPECT_TRUE(empty_hive_bytes(kTime, "Seventeen_chars17").empty());
}

TEST(EmptyHive, LibhivexOpensEditsAndReopensIt) {
  test::TempDir dir;
  const std::string path = dir / "bcd";
  // Create-always: a longer file in the way is replaced whole.
  { std::ofstream(path, std::ios::binary) << std::string(20000, 'x'); }
  ASSERT_TRUE(write_empty_hive(path, "QuiloBCD", filetime_now()));
  EXPECT_EQ(read_all(path).size(), 8192u);

  {
    hive_h* h = hivex_open(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    const hive_node_h root = hivex_root(h);
    char* name = hivex_node_name(h, root);
    EXPECT_STREQ(name, "QuiloBCD");
    // The strings returned by hivex are malloc'd and must be released with `free`.
    free(name);
    EXPECT_EQ(hivex_node_nr_children(h, root), 0u);
    EXPECT_EQ(hivex_node_nr_values(h, root), 0u);
    hivex_close(h);
  }

  {
    HiveWriter w;
    ASSERT_TRUE(w.open(path));
    // A return of 0 means failure, which is why the test asserts a nonzero offset before using it.
    const size_t child = w.add_child(w.root(), "Objects");
    ASSERT_NE(child, 0u);
    const std::vector<uint8_t> data(300, 0xAB);
    EXPECT_TRUE(w.set_value(child, "Element", kRegBinary, data));
    // `commit` runs before the move, so the data reaches disk no matter what the moved-to writer
    // does.
    EXPECT_TRUE(w.commit());
    HiveWriter moved = std::move(w);
    // After the move, the source writer reports itself closed, and only the new owner closes the
    // file.
    EXPECT_FALSE(w.is_open());
    EXPECT_TRUE(moved.close());
  }

  hive_h* h = hivex_open(path.c_str(), 0);
  ASSERT_NE(h, nullptr);
  const hive_node_h child = hivex_node_get_child(h, hivex_root(h), "Objects");
  ASSERT_NE(child, 0u);
  const hive_value_h v = hivex_node_get_value(h, child, "Element");
  ASSERT_NE(v, 0u);
  hive_type t;
  size_t len = 0;
  // The value buffer is malloc'd by hivex. `len` receives its byte count, which should be 300
  // here.
  char* data = hivex_value_value(h, v, &t, &len);
  EXPECT_EQ(t, hive_t_REG_BINARY);
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(300, 0xAB));
  free(data);
  hivex_close(h);
}

TEST(EmptyHive, WriterRefusesWhatItCannotWrite) {
  test::TempDir dir;
  // The parent directory does not exist, so the file cannot be created.
  EXPECT_FALSE(write_empty_hive(dir / "missing/bcd", "QuiloBCD", kTime));
  EXPECT_FALSE(write_empty_hive(dir / "bcd", "Seventeen_chars17", kTime));
  HiveWriter w;
  EXPECT_FALSE(w.open(dir / "none"));
  { std::ofstream(dir / "junk", std::ios::binary) << std::string(8192, 'j'); }
  // A file of the right size whose contents are not a hive must be refused.
  EXPECT_FALSE(w.open(dir / "junk"));
  // After a failed open, the writer still answers calls, with 0 from `add_child` and false from
  // `commit`.
  EXPECT_EQ(w.add_child(w.root(), "x"), 0u);
  EXPECT_FALSE(w.commit());
}

}  // namespace
}  // namespace quilo
