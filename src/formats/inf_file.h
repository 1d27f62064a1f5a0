// INF files as SetupAPI reads them: sections, keys, fields, quoted text, line continuation,
// comments, %strings% substitution, ANSI and UTF-16LE files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilo {

// Styles a caller accepts when opening (bits).
inline constexpr unsigned kInfStyleOldNt = 0x1;  // no Windows 95/NT signature
inline constexpr unsigned kInfStyleWin4 = 0x2;   // [Version] Signature "$Windows NT$", "$Chicago$"...

// Bounds against hostile files.
inline constexpr size_t kInfMaxFileBytes = 32u << 20;
inline constexpr size_t kInfMaxLineBytes = 64u << 10;  // one line after continuations
inline constexpr size_t kInfMaxFields = 1024;          // fields of one line
inline constexpr size_t kInfMaxLines = 1u << 20;
inline constexpr int kInfMaxSubstitutionDepth = 8;     // %a% naming %b% naming ...

// Where a lookup stands: a section and a line in it.
struct InfContext {
  size_t section = 0;
  size_t line = 0;
};

class InfFile {
 public:
  struct Line {
    bool has_key = false;
    std::string key;                  // substituted, quotes removed
    std::vector<std::string> fields;  // after the '=' (or the whole line without one)
  };

  // Parses a whole file's bytes (ANSI, UTF-8 or UTF-16LE with its BOM). False with the reason
  // in *error when the text is not an INF file at all (too large, too long a line...).
  bool parse(std::span<const uint8_t> bytes, std::string* error = nullptr);
  // Reads and parses path, then checks the style and, when class_name is not empty, the
  // [Version] Class (without regard to case).
  bool open(const std::string& path, std::string_view class_name, unsigned styles, std::string* error = nullptr);

  // The style the file was written in (kInfStyleWin4 or kInfStyleOldNt).
  unsigned style() const { return style_; }
  bool has_section(std::string_view name) const { return find_section(name).has_value(); }

  // SetupFindFirstLine: the first line of section, or the first whose key equals key (without
  // regard to case) when key is given.
  bool find_first_line(std::string_view section, std::optional<std::string_view> key, InfContext* ctx) const;
  // SetupFindNextLine: the next line of the same section.
  bool find_next_line(InfContext* ctx) const;
  // SetupFindNextMatchLine: the next line (after ctx) whose key equals key.
  bool find_next_match_line(InfContext* ctx, std::string_view key) const;
  // SetupGetStringField: field n of the line (0 is the key; empty on a line without one).
  std::optional<std::string> string_field(const InfContext& ctx, size_t n) const;
  // Fields after the key.
  size_t field_count(const InfContext& ctx) const;
  // SetupGetLineText: the fields after the key joined by commas.
  std::optional<std::string> line_text(const InfContext& ctx) const;
  // Convenience: field 1 of the first line with key in section.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  const Line* line(const InfContext& ctx) const;

 private:
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  std::optional<size_t> find_section(std::string_view name) const;

  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name -> section
  unsigned style_ = kInfStyleOldNt;
};

// Text of a file's bytes as 8-bit/UTF-8: UTF-16LE (BOM FF FE) converted, a UTF-8 BOM dropped,
// anything else kept byte for byte.
std::string inf_text_from_bytes(std::span<const uint8_t> bytes);

}  // namespace quilo
