// The boot-manager stylesheet edit and the upkeep of the Microsoft boot manager copies, on
// stand-in PE images built with mingw-w64.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "binl/bm_copies.h"
#include "binl/bm_stylesheet.h"
#include "platform/log_sink.h"
#include "formats/pe_resources.h"
#include "platform/temp_dir.h"

namespace quilo::binl {
namespace {

// Both paths come from build-time macros. The fixture images exist only when
// QUILO_PE_FIXTURES_BUILT is set.
const std::string kFixtures = QUILO_PE_FIXTURE_DIR;
const std::string kXslSource = std::string(QUILO_SOURCE_DIR) + "/tests/formats/pe_fixture/bootmgr.xsl";

// Reads the whole file. A missing file yields an empty vector, which NEED_FIXTURES and several
// checks use as the sign that a file is not there.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
// Truncates before writing so a reused path holds exactly these bytes.
void spill(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
// Read-only here means the owner write bit is clear, matching the chmod 0444 the tests apply. A
// missing file is not read-only.
bool read_only(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

// Skips the test when the images were not built, and fails it when they should exist but
// full64.exe cannot be read. The do/while(0) lets the macro stand as one statement after if or
// else.
#define NEED_FIXTURES()                                                                       \
  do {                                                                                        \
    if (!QUILO_PE_FIXTURES_BUILT) GTEST_SKIP() << "mingw-w64 (windres and gcc) is not installed"; \
    ASSERT_FALSE(slurp(kFixtures + "/full64.exe").empty()) << "no stand-in PE images in " << kFixtures; \
  } while (0)

// Installs its collector as the process log for its lifetime and puts back the earlier sink on
// destruction. Declared inside a loop body, it gives each case a log of its own.
class LogCapture {
 public:
  LogCapture() { previous_ = set_process_log(&log_); }
  ~LogCapture() { set_process_log(previous_); }
  const LogCollector& log() const { return log_; }
  // Joins all entries with newlines, for use in failure messages.
  std::string all() const {
    std::string s;
    for (const auto& e : log_.entries) s += e.text + "\n";
    return s;
  }

 private:
  LogCollector log_;
  LogSink* previous_ = nullptr;
};

// ---- the XML edit --------------------------------------------------------------------------

const EditStamp kStamp{3, 7, 2026, 9, 5, 4, 21};

// Here pugixml's char_t is char, so node text comes back as UTF-8 bytes. The expected title spells
// each Latin-1 letter in its two-byte UTF-8 form.
std::string utf8(const pugi::char_t* s) { return s; }

// The result is always 79 characters. At most 77 characters of the title are kept, and the spare
// spaces are split with the odd one on the left. For example, 20 characters leave 59 spaces, 30
// left and 29 right, while 21 leave 29 on each side. An empty title gives 79 spaces, so the first
// and last non-space checks expect npos and 0.
TEST(BmStylesheetXml, CentredTitle) {
  struct Case {
    const char* name;
    size_t length;
    size_t start;
  };
  const Case cases[] = {
      {"empty", 0, 40},       {"odd", 21, 29},        {"even", 20, 30},       {"one", 1, 39},
      {"77 fills all but the ends", 77, 1}, {"76", 76, 2}, {"78 is cut to 77", 78, 1}, {"200 is cut to 77", 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title;
    // Letters cycle A to Z so a shifted or cut copy would not compare equal.
    for (size_t i = 0; i < c.length; ++i) title.push_back(static_cast<char>('A' + i % 26));
    const std::string got = centred_title(title);
    ASSERT_EQ(got.size(), 79u);
    const size_t kept = std::min<size_t>(c.length, 77);
    EXPECT_EQ(got.substr(c.start, kept), title.substr(0, kept));
    EXPECT_EQ(got.find_first_not_of(' '), kept ? c.start : std::string::npos);
    EXPECT_EQ(got.find_last_not_of(' ') + 1, kept ? c.start + kept : 0);
  }
}

// The edited stylesheet, parsed back from its UTF-16.
struct Edited {
  pugi::xml_document doc;
  pugi::xml_node node(const char* path) const { return doc.select_node(path).node(); }
};

// Each case edits the stylesheet and parses the UTF-16LE output back to check the title, footer
// and body that the edit writes.
TEST(BmStylesheetXml, EditsTitleFooterAndBody) {
  const auto source = slurp(kXslSource);
  ASSERT_FALSE(source.empty());
  // The same stylesheet as UTF-16LE with a byte-order mark: the encoding is detected.
  std::vector<uint8_t> source16 = {0xFF, 0xFE};
  // Each source byte becomes one little-endian 16-bit unit. This widening matches real UTF-16 only
  // for ASCII bytes.
  for (uint8_t c : source) source16.insert(source16.end(), {c, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> xsl;
    Platform platform;
    const char* background;
    const char* footer_tail;
  };
  const Case cases[] = {
      {"EFI64, UTF-8 source", source, Platform::Efi64, "RXBI", "         Quilo EFI64"},
      {"EFI32, UTF-16 source", source16, Platform::Efi32, "RGXI", "         Quilo EFI32"},
  };
  // Passed as 8-bit Latin-1. The prefix of 16 characters plus three more makes 19, so centring
  // puts 30 spaces on each side, as the expected text shows.
  const std::string title = "Quilo Boot Menu \xE9t\xE9";  // 8-bit text, two Latin-1 letters
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto out = edit_stylesheet_xml(c.xsl, title, c.platform, kStamp, &why);
    ASSERT_TRUE(out) << why;
    // The output starts with the FF FE byte-order mark, followed by '<' as one UTF-16LE unit.
    ASSERT_GE(out->size(), 4u);
    EXPECT_EQ((*out)[0], 0xFF);
    EXPECT_EQ((*out)[1], 0xFE);
    EXPECT_EQ((*out)[2], '<');
    EXPECT_EQ((*out)[3], 0);
    Edited e;
    // parse_eol is cleared so the CR LF pairs inside the edit comment survive parsing.
    // parse_declaration keeps the XML declaration as the first child for the encoding check.
    ASSERT_TRUE(e.doc.load_buffer(out->data(), out->size(), (pugi::parse_default | pugi::parse_declaration | pugi::parse_comments) & ~pugi::parse_eol,
                                 pugi::encoding_utf16_le));
    EXPECT_STREQ(e.doc.first_child().attribute("encoding").value(), "UTF-16");

    // The title is looked up inside the for-each over @wds. The cases of
    // EachPathMustSelectExactlyOneNode show the edit fails when the title sits elsewhere.
    const auto head = e.node("/xsl:stylesheet/xsl:template[@match='osboot-list']/osxml:text-mode-ui/head");
    ASSERT_TRUE(head);
    const auto t = head.select_node("xsl:for-each[@select='@wds']/title").node();
    EXPECT_STREQ(t.attribute("color").value(), "RGBIRGBX");
    ASSERT_EQ(std::distance(t.children().begin(), t.children().end()), 1);
    EXPECT_STREQ(t.first_child().name(), "xsl:text");
    EXPECT_EQ(utf8(t.first_child().text().get()),
              std::string(30, ' ') + "Quilo Boot Menu \xC3\xA9t\xC3\xA9" + std::string(30, ' '));

    const auto f = head.child("footer");
    EXPECT_STREQ(f.attribute("color").value(), "RGBIRGBX");
    std::vector<std::string> kids;
    // Text children are recorded with a leading # so they can be listed alongside element names.
    for (auto k : f.children()) kids.push_back(k.type() == pugi::node_pcdata ? std::string("#") + k.value() : k.name());
    // The footer ends with literal text naming the platform, which is why it differs between the
    // cases.
    EXPECT_EQ(kids, (std::vector<std::string>{"xsl:text", "xsl:value-of", std::string("#") + c.footer_tail}));
    EXPECT_STREQ(f.child("xsl:text").text().get(), "ESC=UEFI Settings          Quilo IP:");
    EXPECT_STREQ(f.child("xsl:value-of").attribute("select").value(), "@wds");

    const auto ui = head.parent();
    // The UI must have exactly one body, placed as its last child.
    ASSERT_EQ(ui.select_nodes("body").size(), 1u);
    const auto body = ui.child("body");
    EXPECT_EQ(body, ui.last_child());
    EXPECT_STREQ(body.attribute("background-color").value(), c.background);
    EXPECT_STREQ(body.attribute("foreground-color").value(), "RGBI");
    kids.clear();
    for (auto k : body.children()) kids.push_back(k.type() == pugi::node_comment ? "#comment" : k.name());
    // The body opens with the stamp comment, then two breaks, the selection paragraph, one more
    // break and the instruction paragraph.
    EXPECT_EQ(kids, (std::vector<std::string>{"#comment", "br", "br", "p", "br", "p"}));
    EXPECT_EQ(utf8(body.first_child().value()),
              "[03/07/2026 09:05:04.021] \r\nThis BOOTMGR.XSL resource has been edited by Quilo v3.2.0\r\n"
              "https://quilo.example.org/\r\n");
    const auto p1 = body.child("p");
    EXPECT_STREQ(p1.attribute("pad-left").value(), "1");
    EXPECT_STREQ(p1.attribute("pad-right").value(), "6");
    const auto sel = p1.child("form").child("select");
    const std::pair<const char*, const char*> sel_attrs[] = {
        {"name", "osboot-selection"}, {"minsize", "15"},     {"right-justify", "true"},
        {"show-arrows", "true"},      {"noindent", "false"}, {"active-color", "RGBIXGBI"}};
    for (const auto& [k, v] : sel_attrs) EXPECT_STREQ(sel.attribute(k).value(), v) << k;
    const auto option = sel.select_node("xsl:for-each[@select='osboot-entry']/xsl:element[@name='option']").node();
    ASSERT_TRUE(option);
    kids.clear();
    // Each child is recorded as its name plus its first attribute's value, which pins both the
    // order and what each one selects.
    for (auto k : option.children()) kids.push_back(std::string(k.name()) + "/" + k.first_attribute().value());
    EXPECT_EQ(kids, (std::vector<std::string>{"xsl:for-each/@default", "xsl:attribute/value", "xsl:attribute/carat",
                                              "xsl:value-of/@name"}));
    const auto selected = option.child("xsl:for-each").child("xsl:attribute");
    EXPECT_STREQ(selected.attribute("name").value(), "selected");
    EXPECT_STREQ(selected.text().get(), "true");
    EXPECT_STREQ(option.select_node("xsl:attribute[@name='value']/xsl:value-of").node().attribute("select").value(), "@value");
    EXPECT_STREQ(option.select_node("xsl:attribute[@name='carat']/xsl:value-of").node().attribute("select").value(), "@carat");
    const auto p2 = body.last_child();
    EXPECT_STREQ(p2.attribute("pad-left").value(), "15");
    EXPECT_STREQ(p2.text().get(), "Select an option and press ENTER to boot/install");
  }
}

// Each case breaks one shape the edit needs: a missing or doubled title or footer, a title outside
// the @wds loop, a second text-mode-ui, one under another prefix, or truncated XML. Every case
// must fail and say why.
TEST(BmStylesheetXml, EachPathMustSelectExactlyOneNode) {
  const std::string source = text_of(slurp(kXslSource));
  ASSERT_FALSE(source.empty());
  // Only the first occurrence is replaced. The EXPECT_NE guards that the fragment is present, so
  // the case really differs from the source.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = source;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string title = "<title color=\"WHITE\"><xsl:text>Stand-in Boot Manager</xsl:text></title>";
  const std::string footer = "<footer color=\"GRAY\"><xsl:text>ENTER=Choose</xsl:text></footer>";
  const std::string ui_open = "<osxml:text-mode-ui>";
  const std::string ui_close = "</osxml:text-mode-ui>";
  struct Case {
    const char* name;
    std::string xsl;
  };
  const Case cases[] = {
      {"no title", replaced(title, "")},
      {"two titles", replaced(title, title + title)},
      {"no footer", replaced(footer, "")},
      {"two footers", replaced(footer, footer + footer)},
      {"title outside the for-each of @wds", replaced("select=\"@wds\"", "select=\"@other\"")},
      {"two text-mode-ui", replaced(ui_close, ui_close + ui_open + ui_close)},
      {"text-mode-ui in another namespace prefix", replaced(ui_open, "<ui:text-mode-ui xmlns:ui=\"urn:x\">")},
      {"not XML", source.substr(0, source.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(edit_stylesheet_xml(bytes_of(c.xsl), "Title", Platform::Efi64, kStamp, &why));
    EXPECT_FALSE(why.empty());
  }
  // The unchanged source passes, so each failure above comes from its own change.
  EXPECT_TRUE(edit_stylesheet_xml(bytes_of(source), "Title", Platform::Efi64, kStamp));
}

// ---- the stylesheet edit of a working copy ---------------------------------------------------

const pe::ResId kMui = pe::ResId::text("MUI");
const pe::ResId kOne = pe::ResId::number(1);

// Edits a read-only copy. The call must return 0, log nothing, restore read-only, drop the MUI
// resource, store the stylesheet in UTF-16LE and keep the file version.
TEST(BmStylesheet, EditsWorkingCopyAndRemovesMui) {
  NEED_FIXTURES();
  quilo::test::TempDir tmp;
  const std::string w = tmp / "bootmgfw.efi";
  spill(w, slurp(kFixtures + "/full64.exe"));
  ::chmod(w.c_str(), 0444);
  LogCapture logs;
  ASSERT_EQ(edit_stylesheet(w, "Quilo Menu", Platform::Efi64), 0) << logs.all();
  EXPECT_TRUE(read_only(w));  // the attribute comes back
  std::string why;
  auto img = pe::Image::load(w, &why);
  ASSERT_TRUE(img) << why;
  EXPECT_FALSE(img->has(kMui, kOne));
  // The stylesheet is looked up by HTML resource type, the name BOOTMGR.XSL and the en-US
  // language.
  const pe::Resource* xsl = img->find(pe::ResId::number(pe::kRtHtml), pe::ResId::text("BOOTMGR.XSL"), pe::kLangEnUs);
  ASSERT_NE(xsl, nullptr);
  ASSERT_GE(xsl->data.size(), 2u);
  EXPECT_EQ(xsl->data[0], 0xFF);
  EXPECT_EQ(xsl->data[1], 0xFE);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(xsl->data.data(), xsl->data.size()));
  EXPECT_STREQ(doc.select_node("//footer/xsl:text").node().text().get(), "ESC=UEFI Settings          Quilo IP:");
  // The fixed file version packs four 16-bit parts from the most significant down, here
  // 10.0.19041.1.
  EXPECT_EQ(pe::fixed_file_version(*img), uint64_t{10} << 48 | uint64_t{19041} << 16 | 1);
  EXPECT_TRUE(logs.log().entries.empty()) << logs.all();
  // An edited copy is no longer pristine: a second edit finds no MUI and still succeeds.
  EXPECT_EQ(edit_stylesheet(w, "Quilo Menu", Platform::Efi64), 0);
}

// A run that cannot edit returns -1 and logs exactly one error line ending with the path. It
// leaves the file byte for byte as it was and still read-only.
TEST(BmStylesheet, FailuresLeaveTheCopyAsItWas) {
  NEED_FIXTURES();
  quilo::test::TempDir tmp;
  struct Case {
    const char* name;
    const char* fixture;
    const char* log;
  };
  const Case cases[] = {
      {"no BOOTMGR.XSL", "noxsl64", "BINL Err: Editing resource at "},
      {"two footers", "two64", "BINL Err: Editing resource; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = tmp / (std::string(c.fixture) + ".efi");
    const auto original = slurp(kFixtures + "/" + c.fixture + ".exe");
    spill(w, original);
    ::chmod(w.c_str(), 0444);
    LogCapture logs;
    EXPECT_EQ(edit_stylesheet(w, "Menu", Platform::Efi32), -1);
    ASSERT_EQ(logs.log().entries.size(), 1u) << logs.all();
    EXPECT_EQ(logs.log().entries[0].text, c.log + w);
    EXPECT_EQ(slurp(w), original);
    EXPECT_TRUE(read_only(w));
  }
  // A path that does not exist returns 0 and logs nothing.
  LogCapture logs;
  EXPECT_EQ(edit_stylesheet(tmp / "missing.efi", "Menu", Platform::Efi64), 0);
  EXPECT_TRUE(logs.log().entries.empty());
}

// ---- copies --------------------------------------------------------------------------------

// A stand-in boot manager of the given version, pristine (with its MUI resource) or edited.
std::vector<uint8_t> manager(uint64_t version, bool pristine) {
  // Returns an empty vector when the image or its version resource cannot be had, which the
  // callers' assertions catch.
  auto img = pe::Image::load(kFixtures + "/full64.exe");
  if (!img) return {};
  const pe::ResId ver = pe::ResId::number(pe::kRtVersion);
  const pe::Resource* v = img->find(ver, kOne);
  if (!v) return {};
  std::vector<uint8_t> data = v->data;
  // VS_FIXEDFILEINFO starts at 40 in a version resource keyed "VS_VERSION_INFO".
  for (int i = 0; i < 4; ++i) {
    // Bytes 48 to 51 take the high 32 bits and bytes 52 to 55 the low 32, each little-endian. For
    // example, kV1 is 10 << 48 | 100, so the high half is 0x000A0000 and the low half is 100,
    // which the logs print as 10.0.0.100.
    data[48 + i] = static_cast<uint8_t>(version >> (32 + 8 * i));
    data[52 + i] = static_cast<uint8_t>(version >> (8 * i));
  }
  img->set(ver, kOne, v->language, data);
  // An edited manager differs from a pristine one here only by the missing MUI resource, the same
  // resource edit_stylesheet removes.
  if (!pristine) img->remove(kMui, kOne, pe::kLangEnUs);
  auto out = img->write();
  return out ? *out : std::vector<uint8_t>{};
}

constexpr uint64_t kV1 = uint64_t{10} << 48 | 100;
constexpr uint64_t kV2 = uint64_t{10} << 48 | 200;

// Describes one file for a row: absent, pristine or edited, its version when pristine, and whether
// it is made read-only.
struct Copy {
  enum Kind { Missing, Pristine, Edited } kind = Missing;
  uint64_t version = kV1;
  bool read_only = false;
};

// Each row puts a working copy W and a reference copy R into the platform folder and runs
// bm_copy_maintenance for the row's mode. It then checks the result, both files and the single log
// line. The rows run the same way for EFI64 and EFI32.
TEST(BmCopies, MaintenanceRows) {
  NEED_FIXTURES();
  const std::vector<uint8_t> p1 = manager(kV1, true), p2 = manager(kV2, true), e1 = manager(kV1, false);
  ASSERT_FALSE(p1.empty());
  ASSERT_NE(p1, p2);
  auto bytes_for = [&](const Copy& c) {
    if (c.kind == Copy::Missing) return std::vector<uint8_t>{};
    if (c.kind == Copy::Edited) return e1;
    return c.version == kV1 ? p1 : p2;
  };
  // SameAsW and SameAsR mean the file now holds the bytes W or R had before the call. Unchanged
  // means the file holds its own earlier bytes.
  enum Outcome { Absent, SameAsW, SameAsR, Unchanged };
  struct Case {
    const char* name;
    int mode;
    Copy w, r;
    Outcome w_after, r_after;
    const char* log;  // the one line logged, with "W" or "R" for the path; empty: none
    bool changed;
  };
  const Case cases[] = {
      {"recovering erased reference", 1, {Copy::Pristine}, {}, Unchanged, SameAsW, "BINL Warn: Recovering erased R", false},
      {"edited copy without reference is deleted", 2, {Copy::Edited}, {}, Absent, Absent,
       "BINL Warn: Original missing, deleting W", false},
      {"newer working copy updates the reference", 1, {Copy::Pristine, kV2}, {Copy::Pristine, kV1}, Unchanged, SameAsW,
       "BINL Warn: Updating R", false},
      {"older read-only working copy updates the reference", 1, {Copy::Pristine, kV1, true}, {Copy::Pristine, kV2},
       Unchanged, SameAsW, "BINL Warn: Updating R", false},
      {"older writable working copy leaves the reference", 1, {Copy::Pristine, kV1}, {Copy::Pristine, kV2}, Unchanged,
       Unchanged, "", false},
      {"mode 1 never restores an edited copy", 1, {Copy::Edited}, {Copy::Pristine}, Unchanged, Unchanged, "", false},
      {"mode 3 recreates a missing copy", 3, {}, {Copy::Pristine}, SameAsR, Unchanged,
       "BINL Inf: BM_mode=3, recreating missing W", false},
      {"mode 3 replaces an edited copy", 3, {Copy::Edited, kV1, true}, {Copy::Pristine}, SameAsR, Unchanged,
       "BINL Inf: BM_mode=3, updating W", false},
      {"mode 3 with an edited reference does nothing", 3, {}, {Copy::Edited}, Absent, Unchanged, "", false},
      {"mode 3 with a pristine copy does nothing", 3, {Copy::Pristine}, {Copy::Pristine}, Unchanged, Unchanged, "", false},
      {"mode 2 with a pristine copy sets changed", 2, {Copy::Pristine}, {Copy::Pristine}, Unchanged, Unchanged, "", true},
      {"mode 2 with an edited copy changes nothing", 2, {Copy::Edited}, {Copy::Pristine}, Unchanged, Unchanged, "", false},
      {"mode 1 with a pristine copy leaves changed", 1, {Copy::Pristine}, {Copy::Pristine}, Unchanged, Unchanged, "", false},
  };
  for (const char* platform : {"EFI64", "EFI32"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(platform) + ": " + c.name);
      quilo::test::TempDir root;
      const std::string dir = root / (std::string("BM/MICROSOFT/") + platform);
      std::filesystem::create_directories(dir);
      const std::string w = dir + "/bootmgfw.efi", r = dir + "/bootmgfw.efi.org";
      const auto wb = bytes_for(c.w), rb = bytes_for(c.r);
      if (c.w.kind != Copy::Missing) spill(w, wb);
      if (c.r.kind != Copy::Missing) spill(r, rb);
      if (c.w.read_only) ::chmod(w.c_str(), 0444);
      LogCapture logs;
      // Only the mode 2 row with a pristine working copy expects true.
      EXPECT_EQ(bm_copy_maintenance(root.path(), c.mode), c.changed);
      auto check = [&](const std::string& path, Outcome o, const std::vector<uint8_t>& before) {
        SCOPED_TRACE(path);
        switch (o) {
          case Absent: EXPECT_FALSE(exists(path)); break;
          case SameAsW: EXPECT_EQ(slurp(path), wb); break;
          case SameAsR: EXPECT_EQ(slurp(path), rb); break;
          case Unchanged: EXPECT_EQ(slurp(path), before); break;
        }
      };
      check(w, c.w_after, wb);
      check(r, c.r_after, rb);
      // The working copy keeps the read-only state it was given, and in every row the reference
      // copy ends up writable.
      if (exists(w)) {
        EXPECT_EQ(read_only(w), c.w.read_only);  // attributes kept or restored
      }
      if (exists(r)) {
        EXPECT_FALSE(read_only(r));
      }
      // The final W or R of the expected text is swapped for the matching full path.
      std::string expected = c.log;
      if (!expected.empty()) {
        const char last = expected.back();
        expected.pop_back();
        expected += last == 'W' ? w : r;
        ASSERT_EQ(logs.log().entries.size(), 1u) << logs.all();
        EXPECT_EQ(logs.log().entries[0].text, expected);
      } else {
        EXPECT_TRUE(logs.log().entries.empty()) << logs.all();
      }
    }
  }
}

// In these rows the asset is copied into the central bootmgfw.efi, returning 1, when there is no
// central copy or the asset's version is higher and the central copy is writable. A copy also
// writes .org and, when a central copy existed, keeps it as .bak.
TEST(BmCopies, DeployFromWdsAsset) {
  NEED_FIXTURES();
  const std::vector<uint8_t> p1 = manager(kV1, true), p2 = manager(kV2, true);
  ASSERT_FALSE(p1.empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> central;  // empty: none
    bool central_read_only;
    // A reference to p1 or p2, which outlive the cases array.
    const std::vector<uint8_t>& asset;
    int result;
    std::vector<std::string> log;  // with C for the central copy
  };
  const Case cases[] = {
      {"no central copy", {}, false, p1, 1, {"BINL Inf: Copied\t\tOK C 10.0.0.100", "BINL Inf: Copied\t\tOK C.org"}},
      {"newer asset replaces and keeps .bak", p1, false, p2, 1,
       {"BINL Inf: Updated\tOK C 10.0.0.200 from 10.0.0.100", "BINL Inf: Copied\t\tOK C.org"}},
      {"older asset changes nothing", p2, false, p1, 0, {}},
      {"same version changes nothing", p1, false, p1, 0, {}},
      {"read-only central copy is left", p1, true, p2, 0, {}},
  };
  for (bool x64 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(x64 ? "x64: " : "x86: ") + c.name);
      quilo::test::TempDir root;
      const std::string dir = root / (x64 ? "BM/MICROSOFT/EFI64" : "BM/MICROSOFT/EFI32");
      std::filesystem::create_directories(dir);
      const std::string central = dir + "/bootmgfw.efi", asset = root / "asset.efi";
      spill(asset, c.asset);
      if (!c.central.empty()) spill(central, c.central);
      if (c.central_read_only) ::chmod(central.c_str(), 0444);
      LogCapture logs;
      EXPECT_EQ(deploy_from_wds_asset(root.path(), asset, x64), c.result);
      std::vector<std::string> lines;
      for (const auto& e : logs.log().entries) {
        std::string t = e.text;
        // The central path is replaced by C so expected lines stay the same across temporary
        // directories.
        const size_t at = t.find(central);
        if (at != std::string::npos) t.replace(at, central.size(), "C");
        lines.push_back(t);
      }
      EXPECT_EQ(lines, c.log);
      // On success the central copy and .org both hold the asset. Otherwise the central copy is
      // untouched and neither .bak nor .org appears.
      if (c.result == 1) {
        EXPECT_EQ(slurp(central), c.asset);
        EXPECT_EQ(slurp(central + ".org"), c.asset);
        if (!c.central.empty()) {
          EXPECT_EQ(slurp(central + ".bak"), c.central);
        } else {
          EXPECT_FALSE(exists(central + ".bak"));
        }
      } else {
        EXPECT_EQ(slurp(central), c.central);
        EXPECT_FALSE(exists(central + ".bak"));
        EXPECT_FALSE(exists(central + ".org"));
      }
    }
  }
}

}  // namespace
}  // namespace quilo::binl
