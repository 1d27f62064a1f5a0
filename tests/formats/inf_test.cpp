/*
 * Tests `InfFile` as it parses INF text and looks up lines and fields, covering quoting, comments,
 * empty fields, %name% substitution from [Strings] and its localized counterpart, sections split
 * across the file, continuations, text encodings, style and class checks on open, and limits on
 * hostile input. `parsed` turns a parse failure into a test failure and returns the file anyway.
 * `fields_of` gathers the fields of the first line with a given key. Lookups work through an
 * `InfContext`: a `find_first` call fills it, and `find_next` calls advance it within the same
 * section.
 */
#include "formats/inf_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/temp_dir.h"

namespace quilo {
namespace {

// The span only views the string's bytes, so the string must outlive every use of the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

InfFile parsed(const std::string& text) {
  InfFile inf;
  std::string error;
  EXPECT_TRUE(inf.parse(bytes_of(text), &error)) << error;
  return inf;
}

std::vector<std::string> fields_of(const InfFile& inf, std::string_view section, std::string_view key) {
  InfContext ctx;
  std::vector<std::string> out;
  if (!inf.find_first_line(section, key, &ctx)) return out;
  // Field 0 is the line's key, so values start at index 1. Every index up to `field_count` is
  // present, so dereferencing is expected to succeed.
  for (size_t i = 1; i <= inf.field_count(ctx); ++i) out.push_back(*inf.string_field(ctx, i));
  return out;
}

using Fields = std::vector<std::string>;

// One construct per case: the value line "k = <text>" and the fields it must give.
TEST(InfFile, FieldConstructs) {
  struct Case {
    const char* name;
    const char* text;  // after "k = "
    Fields fields;
  } cases[] = {
      {"plain fields, blanks trimmed", "a ,  b b ,c", {"a", "b b", "c"}},
      {"empty fields kept", "a,,c,", {"a", "", "c", ""}},
      {"quoted comma and semicolon", "\"x, y; z\", w", {"x, y; z", "w"}},
      {"doubled quote inside quotes", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"quoted blanks kept", "\"  padded  \"", {"  padded  "}},
      {"quotes inside a field", "ab\"c,d\"ef", {"abc,def"}},
      {"comment ends the line", "a, b ; c, d", {"a", "b"}},
      {"equals inside quotes is no key", "\"a=b\"", {"a=b"}},
      {"string substitution", "%Name%, x%Name%y", {"Intel Corp", "xIntel Corpy"}},
      {"string names ignore case", "%NAME%", {"Intel Corp"}},
      {"double percent is a percent", "100%%", {"100%"}},
      {"unknown string stays", "%nope%", {"%nope%"}},
      {"lone percent stays", "50% off", {"50% off"}},
      {"nested strings", "%Outer%", {"<Intel Corp>"}},
      {"quoted string value with comma", "%Comma%", {"a, b"}},
      {"substitution inside quotes", "\"%Name%, Inc\"", {"Intel Corp, Inc"}},
      {"localized section fills the gaps", "%OnlyLocal%", {"local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is wrapped in the same document. [Strings] defines Name, and [Strings.0409]
    // redefines it. The case expecting "Intel Corp" shows that [Strings] wins, while the localized
    // section only supplies names missing elsewhere, such as OnlyLocal.
    const std::string text = std::string("[Version]\nSignature=\"$Windows NT$\"\n[S]\nk = ") + c.text +
                             "\n[Strings]\nName = \"Intel Corp\"\nOuter = \"<%name%>\"\nComma = \"a, b\"\n"
                             "[Strings.0409]\nName = other\nOnlyLocal = local\n";
    const InfFile inf = parsed(text);
    EXPECT_EQ(fields_of(inf, "S", "k"), c.fields);
  }
}

TEST(InfFile, LinesKeysSectionsAndLookups) {
  const InfFile inf = parsed(
      "; leading comment\r\n"
      "orphan = before any section\r\n"
      "[Models]\r\n"
      "%Dev% = Install.A, PCI\\VEN_8086&DEV_1229\r\n"
      "no key line, second\r\n"
      "\r\n"
      "  ; only a comment\r\n"
      "Dup = 1\r\n"
      "other = x\r\n"
      "DUP = 2\r\n"
      "[ models ]\r\n"
      "dup = 3\r\n"
      "[Cont]\r\n"
      "long = a, \\\r\n"
      "       b, \\ ; comment after the backslash\r\n"
      "       c\r\n"
      "next = \"ends\"\r\n"
      "[Empty]\r\n"
      "[Strings]\r\n"
      "Dev = \"Pro/100\"\r\n");
  InfContext ctx;
  // With no key given, the first line of the section is returned. The uppercase section name
  // matches [Models].
  ASSERT_TRUE(inf.find_first_line("MODELS", std::nullopt, &ctx));
  // The key %Dev% is itself substituted and loses its quotes, giving Pro/100.
  EXPECT_EQ(inf.string_field(ctx, 0), "Pro/100");  // the key, substituted
  EXPECT_EQ(inf.string_field(ctx, 1), "Install.A");
  EXPECT_EQ(inf.string_field(ctx, 2), "PCI\\VEN_8086&DEV_1229");
  EXPECT_EQ(inf.string_field(ctx, 3), std::nullopt);
  // `line_text` leaves out the key and rejoins the fields with bare commas, without the original
  // blanks.
  EXPECT_EQ(inf.line_text(ctx), "Install.A,PCI\\VEN_8086&DEV_1229");
  // The next line has no '=' sign, so its whole text becomes fields and its key is empty.
  ASSERT_TRUE(inf.find_next_line(&ctx));
  EXPECT_EQ(inf.string_field(ctx, 0), "");  // no key
  EXPECT_EQ(inf.string_field(ctx, 1), "no key line");
  EXPECT_EQ(inf.string_field(ctx, 2), "second");

  // Next match by key, across the section given twice (one section).
  ASSERT_TRUE(inf.find_first_line("models", "dup", &ctx));
  EXPECT_EQ(inf.string_field(ctx, 1), "1");
  ASSERT_TRUE(inf.find_next_match_line(&ctx, "Dup"));
  EXPECT_EQ(inf.string_field(ctx, 1), "2");
  ASSERT_TRUE(inf.find_next_match_line(&ctx, "dup"));
  EXPECT_EQ(inf.string_field(ctx, 1), "3");
  EXPECT_FALSE(inf.find_next_match_line(&ctx, "dup"));
  // dup = 3 is the section's last line, so there is nothing left to step to.
  EXPECT_FALSE(inf.find_next_line(&ctx));

  // A trailing backslash joins the next physical line, even when a comment follows the backslash.
  EXPECT_EQ(fields_of(inf, "Cont", "long"), (Fields{"a", "b", "c"}));
  EXPECT_EQ(inf.value("cont", "NEXT"), "ends");
  EXPECT_TRUE(inf.has_section("empty"));
  // The section exists but has no lines, so the lookup fails without `has_section` being false.
  EXPECT_FALSE(inf.find_first_line("Empty", std::nullopt, &ctx));
  EXPECT_FALSE(inf.find_first_line("Missing", std::nullopt, &ctx));
  EXPECT_FALSE(inf.find_first_line("Models", "absent", &ctx));
  // Lines before the first section header belong to no section.
  EXPECT_EQ(inf.value("Models", "orphan"), std::nullopt);
}

// Writes the FF FE byte order mark, then each UTF-16 unit low byte first. Surrogate pairs pass
// through as two units.
std::string utf16le_with_bom(const std::u16string& s) {
  std::string out("\xFF\xFE", 2);
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(InfFile, TextEncodings) {
  const InfFile wide = parsed(utf16le_with_bom(
      u"[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n[Strings]\r\nName=\"Caf\u00e9 \U0001F600\"\r\n[S]\r\nk=%Name%\r\n"));
  EXPECT_EQ(wide.style(), kInfStyleWin4);
  // UTF-16 text comes back as UTF-8. The é becomes C3 A9, and the surrogate pair for U+1F600
  // becomes the four bytes F0 9F 98 80.
  EXPECT_EQ(wide.value("S", "k"), "Caf\xC3\xA9 \xF0\x9F\x98\x80");

  const InfFile utf8 = parsed("\xEF\xBB\xBF[S]\nk=v\n");
  EXPECT_EQ(utf8.value("S", "k"), "v");
  // ANSI bytes are kept as they are.
  const InfFile ansi = parsed("[S]\nk=Caf\xE9\n");
  EXPECT_EQ(ansi.value("S", "k"), "Caf\xE9");
  // A lone surrogate becomes '?', an odd last byte is dropped.
  EXPECT_EQ(inf_text_from_bytes(bytes_of(std::string("\xFF\xFE" "a\0\x00\xD8" "b\0c", 9))), "a?b");
}

TEST(InfFile, OpenChecksStyleAndClass) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    unsigned styles;
    const char* cls;
    bool opens;
  } cases[] = {
      {"Win4 NT signature, class Net", "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n", kInfStyleWin4, "Net", true},
      {"Chicago signature, class in other case", "[version]\nsignature=$CHICAGO$\nclass=NET\n", kInfStyleWin4, "net", true},
      {"wrong class", "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\n", kInfStyleWin4, "Net", false},
      {"no class asked", "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\n", kInfStyleWin4, "", true},
      {"old NT file refused when only Win4 asked", "[Identification]\nOptionType = NetAdapter\n", kInfStyleWin4, "Net", false},
      {"old NT file with its option type", "[Identification]\nOptionType = NetAdapter\n", kInfStyleOldNt | kInfStyleWin4, "Net", true},
      {"malformed section header", "[Version\nSignature=\"$Windows NT$\"\nClass=Net\n", kInfStyleWin4, "Net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "t.inf";
    std::ofstream(path, std::ios::binary) << c.text;
    InfFile inf;
    std::string error;
    EXPECT_EQ(inf.open(path, c.cls, c.styles, &error), c.opens) << error;
    if (!c.opens) {
      EXPECT_FALSE(error.empty());
    }
  }
  InfFile inf;
  std::string error;
  EXPECT_FALSE(inf.open(dir / "missing.inf", "Net", kInfStyleWin4, &error));
  EXPECT_NE(error.find("missing.inf"), std::string::npos);
  // A directory path must be refused like an unreadable file.
  EXPECT_FALSE(inf.open(dir.path(), "Net", kInfStyleWin4, &error));  // a directory
}

TEST(InfFile, HostileFilesAreBounded) {
  // Strings that name each other twice per level: 2^depth growth, cut by the bounds.
  std::string bomb = "[Strings]\n";
  // Each s_i names s_{i+1} twice. Fully expanding s0 would produce 2^30 copies of the
  // 4000-character leaf, about 4 TB, for each of the 2000 lines below.
  for (int i = 0; i < 30; ++i) bomb += "s" + std::to_string(i) + " = %s" + std::to_string(i + 1) + "%%s" + std::to_string(i + 1) + "%\n";
  bomb += "s30 = \"" + std::string(4000, 'x') + "\"\n[S]\n";
  for (int i = 0; i < 2000; ++i) bomb += "k = %s0%\n";
  const auto start = std::chrono::steady_clock::now();
  InfFile inf;
  std::string error;
  // The return value is ignored on purpose, since refusing and truncating are both accepted
  // outcomes.
  inf.parse(bytes_of(bomb), &error);  // either refused or bounded: what matters is time and memory
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Self reference stops at the depth bound.
  EXPECT_TRUE(inf.parse(bytes_of("[Strings]\na=%a%\n[S]\nk=%a%\n"), &error)) << error;
  // A name that refers to itself is left unexpanded once the depth bound is reached.
  EXPECT_EQ(inf.value("S", "k"), "%a%");

  // One line made of endless continuations.
  std::string cont = "[S]\nk = ";
  // Forty thousand continuations of seven characters each make a single logical line of about
  // 280,000 characters.
  for (int i = 0; i < 40000; ++i) cont += "abc, \\\n";
  EXPECT_FALSE(inf.parse(bytes_of(cont), &error));
  EXPECT_NE(error.find("too long"), std::string::npos);

  std::string many = "[S]\nk = ";
  // Empty fields are kept, so `kInfMaxFields + 1` commas give `kInfMaxFields + 2` fields, one
  // beyond the limit even without the key.
  for (size_t i = 0; i < kInfMaxFields + 1; ++i) many += ",";
  EXPECT_FALSE(inf.parse(bytes_of(many), &error));
}

}  // namespace
}  // namespace quilo
