#include "formats/pe_resources.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace quilo::pe {
namespace {

const std::string kFixtures = QUILO_PE_FIXTURE_DIR;

// Reads a whole file; a missing or unreadable file yields an empty vector, which NEED_FIXTURE
// reports as no image.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Writes the edited image where external tools can read it; write errors are not reported here.
void spill(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // Appending 2>&1 folds the tool's error output into the captured text, so a failing tool's
  // message appears in the test output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A popen failure or a command ended by a signal gives -1, which no check below accepts as
  // success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// command -v exits 0 only when the shell finds the tool, so missing tools are skipped rather than
// failed.
bool have(const char* tool) { return run(std::string("command -v ") + tool).first == 0; }

// Being a macro, GTEST_SKIP and ASSERT_FALSE return from the calling test itself: it is skipped
// when the build made no fixtures, and it fails when fixtures were built but this file is missing
// or empty.
#define NEED_FIXTURE(path)                                                                    \
  do {                                                                                        \
    if (!QUILO_PE_FIXTURES_BUILT) GTEST_SKIP() << "mingw-w64 (windres and gcc) is not installed"; \
    ASSERT_FALSE(slurp(path).empty()) << "no stand-in PE image at " << (path);               \
  } while (0)

const ResId kHtml = ResId::number(kRtHtml);
const ResId kXsl = ResId::text("BOOTMGR.XSL");
const ResId kMui = ResId::text("MUI");
const ResId kOne = ResId::number(1);

// CheckSum sits 64 bytes into the optional header for both PE32 and PE32+. The optional header
// starts 24 bytes after the PE offset (4-byte signature plus 20-byte file header). The top byte is
// cast before the shift so that bit 31 is not shifted through a signed int.
uint32_t header_checksum(const std::vector<uint8_t>& b) {
  const size_t pe = b[0x3C] | b[0x3D] << 8;
  const size_t at = pe + 24 + 64;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(PeRead, StandInImageResourcesAndVersion) {
  for (const char* name : {"full64", "full32"}) {
    SCOPED_TRACE(name);
    const std::string path = kFixtures + "/" + name + ".exe";
    NEED_FIXTURE(path);
    std::string why;
    auto img = Image::load(path, &why);
    ASSERT_TRUE(img) << why;
    // Only the 64-bit fixture is expected to be PE32+.
    EXPECT_EQ(img->pe32_plus(), std::string(name) == "full64");
    // Names compare without regard to case, as the loader's lookup does.
    const Resource* xsl = img->find(kHtml, ResId::text("bootmgr.xsl"), kLangEnUs);
    ASSERT_NE(xsl, nullptr);
    EXPECT_EQ(xsl->data, slurp(std::string(QUILO_SOURCE_DIR) + "/tests/formats/pe_fixture/bootmgr.xsl"));
    EXPECT_TRUE(img->has(kMui, kOne));
    EXPECT_FALSE(img->has(kMui, ResId::number(2)));
    // The same type and name under language 1031 is not returned, so the language takes part in
    // the match.
    EXPECT_EQ(img->find(kHtml, kXsl, 1031), nullptr);
    // Four 16-bit parts packed high to low: 10.0.19041.1 gives 0x000A00004A610001.
    EXPECT_EQ(fixed_file_version(*img), uint64_t{10} << 48 | uint64_t{0} << 32 | uint64_t{19041} << 16 | 1);
    // The linker's checksum is the one this code computes.
    const auto bytes = slurp(path);
    const size_t pe = bytes[0x3C] | bytes[0x3D] << 8;
    // A linker may leave CheckSum at 0; only a value it actually set can be compared.
    if (header_checksum(bytes) != 0) {
      EXPECT_EQ(pe_checksum(bytes, pe + 24 + 64), header_checksum(bytes));
    }
  }
}

// Read, replace, add, delete, write, read again; the result is handed to the tools.
TEST(PeWrite, RoundTripAcceptedByTools) {
  // The case names state the two fixtures' section layouts; the XSL sizes make the resource
  // section grow or shrink.
  struct Case {
    const char* name;
    const char* fixture;
    size_t xsl_size;  // the new BOOTMGR.XSL
  };
  const Case cases[] = {
      {"relocations after resources, grows", "full64", 40000},
      {"relocations after resources, shrinks", "full64", 8},
      {"resources last, grows", "full32", 70000},
      {"resources last, shrinks", "full32", 3},
  };
  quilo::test::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = kFixtures + "/" + c.fixture + ".exe";
    NEED_FIXTURE(path);
    auto img = Image::load(path);
    ASSERT_TRUE(img);
    const std::vector<Section> before = img->sections();
    std::vector<uint8_t> xsl(c.xsl_size);
    // A repeating pattern, so that a shifted or truncated copy would not compare equal.
    for (size_t i = 0; i < xsl.size(); ++i) xsl[i] = static_cast<uint8_t>(i * 7 + 3);
    img->set(kHtml, kXsl, kLangEnUs, xsl);
    ASSERT_TRUE(img->remove(kMui, kOne, kLangEnUs));
    // The entry is already gone, so the second removal finds nothing and reports false.
    EXPECT_FALSE(img->remove(kMui, kOne, kLangEnUs));
    img->set(ResId::text("QUILOTYPE"), ResId::text("Second"), 0, {1, 2, 3});
    // Adds an entry under a numeric type and name with language 1031, beside the text-named one
    // above.
    img->set(ResId::number(10), ResId::number(300), 1031, {4, 5});
    std::string why;
    auto out = img->write(&why);
    ASSERT_TRUE(out) << why;

    // Parsing the written bytes with the same reader checks the writer's output as a fresh image.
    auto again = Image::parse(*out, &why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->resources().size(), 4u);  // MUI gone, two added
    ASSERT_NE(again->find(kHtml, kXsl, kLangEnUs), nullptr);
    EXPECT_EQ(again->find(kHtml, kXsl, kLangEnUs)->data, xsl);
    EXPECT_FALSE(again->has(kMui, kOne));
    ASSERT_NE(again->find(ResId::text("quilotype"), ResId::text("SECOND"), 0), nullptr);
    EXPECT_EQ(again->find(ResId::number(10), ResId::number(300), 1031)->data, (std::vector<uint8_t>{4, 5}));
    // The version resource was not touched, so its fixed version must survive the rewrite.
    EXPECT_EQ(fixed_file_version(*again), fixed_file_version(*img));
    const size_t pe = (*out)[0x3C] | (*out)[0x3D] << 8;
    // The writer must store a checksum computed over the new bytes.
    EXPECT_EQ(header_checksum(*out), pe_checksum(*out, pe + 24 + 64));
    // Initialized data grows or shrinks with the resource section's file size.
    auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
      return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    };
    const auto orig_bytes = slurp(path);
    auto rsrc_raw = [](const Image& i) {
      for (const Section& s : i.sections())
        if (s.name == ".rsrc") return int64_t{s.raw_size};
      return int64_t{-1};
    };
    // SizeOfInitializedData is 8 bytes into the optional header. Its change must equal the change
    // in the .rsrc raw size: a .rsrc growing from 0x1000 to 0xB000 raw bytes must raise the field
    // by 0xA000.
    EXPECT_EQ(int64_t{u32(*out, pe + 24 + 8)} - u32(orig_bytes, pe + 24 + 8), rsrc_raw(*again) - rsrc_raw(*img));

    // Sections before the resources are untouched; later ones keep their bytes.
    const auto& after = again->sections();
    ASSERT_EQ(after.size(), before.size());
    const auto orig = slurp(path);
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i].name == ".rsrc") continue;
      SCOPED_TRACE(after[i].name);
      // Only the relocation section may take a new address, as it may be moved to make room for
      // the resources.
      if (after[i].name != ".reloc") {
        EXPECT_EQ(after[i].virtual_address, before[i].virtual_address);
      }
      // Whatever moved, sections must stay in address order without overlapping in memory.
      if (i > 0) {
        EXPECT_GE(after[i].virtual_address, after[i - 1].virtual_address + after[i - 1].virtual_size);
      }
      ASSERT_LE(uint64_t{after[i].raw_offset} + after[i].raw_size, out->size());
      // Each section's original raw bytes must reappear whole at its new file offset, so a moved
      // section is copied, not altered.
      EXPECT_TRUE(std::equal(orig.begin() + before[i].raw_offset, orig.begin() + before[i].raw_offset + before[i].raw_size,
                             out->begin() + after[i].raw_offset));
    }

    const std::string edited = tmp / (std::string(c.fixture) + "-edited.exe");
    spill(edited, *out);
    // The target-specific objdump matches the fixture's machine; the plain objdump is tried as
    // well, and each tool that is missing is skipped.
    const char* objdump = std::string(c.fixture) == "full64" ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
    for (const std::string& tool : {std::string("objdump"), std::string(objdump)}) {
      if (!have(tool.c_str())) continue;
      auto [rc, text] = run(tool + " -p '" + edited + "'");
      EXPECT_EQ(rc, 0) << tool << ": " << text;
      EXPECT_NE(text.find("The .rsrc Resource Directory section"), std::string::npos) << text;
      EXPECT_NE(text.find("BOOTMGR.XSL"), std::string::npos) << text;
      // The removed MUI type must appear nowhere in the dump.
      EXPECT_EQ(text.find("MUI"), std::string::npos) << text;
    }
    if (have("wrestool")) {
      auto [rc, text] = run("wrestool -l '" + edited + "'");
      EXPECT_EQ(rc, 0) << text;
      // wrestool prints numeric ids, so the HTML type shows as 23 and en-US as 1033; the size line
      // below checks that the recorded length is the new XSL's.
      EXPECT_NE(text.find("--type=23 --name='BOOTMGR.XSL' --language=1033 [offset=0x"), std::string::npos) << text;
      EXPECT_NE(text.find(" size=" + std::to_string(c.xsl_size) + "]"), std::string::npos) << text;
      // Type 16 is the version resource, which must still be recognised as one.
      EXPECT_NE(text.find("--type=16 --name=1 --language=1033 [type=version"), std::string::npos) << text;
      EXPECT_EQ(text.find("MUI"), std::string::npos) << text;
    }
    if (have("peres")) {
      auto [rc, text] = run("peres -i '" + edited + "'");
      EXPECT_EQ(rc, 0) << text;
      EXPECT_NE(text.find("BOOTMGR.XSL"), std::string::npos) << text;
    }
  }
}

// Edge layouts of full64: a section after the resources that is not the relocations' own, and a
// certificate table after the last section.
TEST(PeWrite, FixedSectionsAndCertificateTable) {
  const std::string path = kFixtures + "/full64.exe";
  NEED_FIXTURE(path);
  const auto good = slurp(path);
  const size_t pe = good[0x3C] | good[0x3D] << 8;
  // Data directories start 112 bytes into a PE32+ optional header, 8 bytes each (address, size);
  // this offset holds only for full64.
  const size_t dirs = pe + 24 + 112;
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto get32 = [](const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  // Without its directory entry the last section is just a section: it keeps its address.
  auto unmovable = good;
  // Entry 5 is the base relocation table; both its address and its size are cleared.
  put32(unmovable, dirs + 8 * 5, 0);
  put32(unmovable, dirs + 8 * 5 + 4, 0);
  struct Case {
    const char* name;
    size_t size;
    bool fits;
  };
  // 1500 bytes are expected to fit in the room before the following section. 40000 are not, and
  // with that section fixed in place, write must fail rather than overlap it.
  for (const Case& c : {Case{"fits before the next section", 1500, true}, Case{"does not fit", 40000, false}}) {
    SCOPED_TRACE(c.name);
    auto img = Image::parse(unmovable);
    ASSERT_TRUE(img);
    img->set(kHtml, kXsl, kLangEnUs, std::vector<uint8_t>(c.size, 'x'));
    std::string why;
    auto out = img->write(&why);
    // Success must match the case exactly; on failure, why carries the reason.
    ASSERT_EQ(static_cast<bool>(out), c.fits) << why;
    if (!out) continue;
    auto again = Image::parse(*out);
    ASSERT_TRUE(again);
    // The last section keeps its address in the written image.
    EXPECT_EQ(again->sections().back().virtual_address, img->sections().back().virtual_address);
    EXPECT_EQ(again->find(kHtml, kXsl, kLangEnUs)->data.size(), c.size);
  }
  // A signature no longer covers an edited image: the table goes, the rest stays.
  auto signed_image = good;
  // The certificate entry holds a file offset, not a virtual address, so the table is appended at
  // the end of the file, at the old size.
  const uint32_t cert_at = static_cast<uint32_t>(signed_image.size());
  // Sixteen bytes, matching the size stored in the directory entry below.
  signed_image.insert(signed_image.end(), {16, 0, 0, 0, 0, 2, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  put32(signed_image, dirs + 8 * 4, cert_at);
  put32(signed_image, dirs + 8 * 4 + 4, 16);
  auto img = Image::parse(signed_image);
  ASSERT_TRUE(img);
  auto out = img->write();
  ASSERT_TRUE(out);
  // Both fields of the certificate entry are cleared, and the appended bytes are dropped, so the
  // length returns to the original.
  EXPECT_EQ(get32(*out, dirs + 8 * 4), 0u);
  EXPECT_EQ(get32(*out, dirs + 8 * 4 + 4), 0u);
  EXPECT_EQ(out->size(), good.size());
  // The checksum is computed again over the shortened image.
  EXPECT_EQ(get32(*out, pe + 24 + 64), pe_checksum(*out, pe + 24 + 64));
}

// Hostile images: each is refused or read, never read outside its bytes (ASan watches).
TEST(PeRead, DamagedImagesAreRefusedWithoutReadingOutside) {
  const std::string path = kFixtures + "/full64.exe";
  NEED_FIXTURE(path);
  const auto good = slurp(path);
  auto img = Image::parse(good);
  ASSERT_TRUE(img);
  const size_t pe = good[0x3C] | good[0x3D] << 8;
  size_t rsrc_off = 0;
  for (const Section& s : img->sections())
    if (s.name == ".rsrc") rsrc_off = s.raw_offset;
  // The damage cases aim at the resource section's first bytes, so its file offset must be known.
  ASSERT_NE(rsrc_off, 0u);
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool parses;
  };
  // Offsets follow the PE format: NumberOfSections at pe+6 and FileAlignment 36 bytes into the
  // optional header. In the root resource directory, the id-entry count is at 14 and the first
  // entry's name and data words are at 16 and 20. A set high bit marks a name string or a
  // subdirectory, so 0x80000000 points the first entry back at the root itself, and 0x8000FFF0
  // names a string far outside the section.
  const Case cases[] = {
      {"cut inside the headers", [&](auto& b) { b.resize(pe + 30); }, false},
      {"cut inside the resources", [&](auto& b) { b.resize(rsrc_off + 40); }, false},
      {"PE offset past the end", [&](auto& b) { put32(b, 0x3C, 0xFFFFFFF0u); }, false},
      {"section count beyond the file", [&](auto& b) { b[pe + 6] = 0xFF; b[pe + 7] = 0xFF; }, false},
      {"root directory entry pointing at the root", [&](auto& b) { put32(b, rsrc_off + 20, 0x80000000u); }, false},
      {"entry count far beyond the section", [&](auto& b) { b[rsrc_off + 14] = 0xFF; b[rsrc_off + 15] = 0xFF; }, false},
      {"name string past the section", [&](auto& b) { put32(b, rsrc_off + 16, 0x8000FFF0u); }, false},
      {"file alignment zero", [&](auto& b) { put32(b, pe + 24 + 36, 0); }, false},
      {"file alignment not a power of two", [&](auto& b) { put32(b, pe + 24 + 36, 0x300); }, false},
      {"unchanged", [](auto&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.damage(bytes);
    // A copy of exactly the damaged length, so that ASan sees any read past it.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    std::string why;
    auto got = Image::parse(exact, &why);
    EXPECT_EQ(static_cast<bool>(got), c.parses) << why;
    if (got) {
      // Any image that parses must also be writable, the unchanged one included.
      auto out = got->write(&why);
      EXPECT_TRUE(out) << why;
    }
  }
}

TEST(PeVersion, FixedFileInfoOfVersionResource) {
  // wLength, wValueLength 52, wType 0, "VS_VERSION_INFO", padding, then the fixed info.
  std::vector<uint8_t> v = {0, 0, 52, 0, 0, 0};
  for (char ch : std::string("VS_VERSION_INFO")) v.insert(v.end(), {static_cast<uint8_t>(ch), 0});
  v.insert(v.end(), {0, 0, 0, 0});  // NUL and padding to 40
  ASSERT_EQ(v.size(), 40u);
  const uint8_t fixed[] = {0xBD, 0x04, 0xEF, 0xFE, 0, 0, 1, 0, 2, 0, 1, 0, 4, 0, 3, 0};
  v.insert(v.end(), std::begin(fixed), std::end(fixed));
  // Sizing to 40 + 52 makes the buffer hold the whole fixed part that wValueLength announces;
  // zeros fill the rest after the 16 given bytes.
  v.resize(40 + 52);
  // The expected value holds the parts 1, 2, 3 and 4 in 16-bit fields, high to low.
  EXPECT_EQ(fixed_file_version(std::span<const uint8_t>(v)), 0x0001000200030004ull);
  auto bad = v;
  // Zeroing the first byte of the fixed part must make it unrecognised.
  bad[40] = 0;
  EXPECT_EQ(fixed_file_version(std::span<const uint8_t>(bad)), std::nullopt);
  // 50 bytes end inside the 52-byte fixed part the header announces, so the short data is refused.
  EXPECT_EQ(fixed_file_version(std::span<const uint8_t>(v).first(50)), std::nullopt);
}

}  // namespace
}  // namespace quilo::pe
