/*
 * Parses INF text into named sections of lines, each with an optional key and a list of
 * comma-separated fields, and answers lookups on the result. parse decodes the bytes to UTF-8 text
 * and splits them into logical lines with comments stripped and backslash continuations joined. It
 * then groups the lines by section name case-insensitively, merging repeated headers. [Strings]
 * and every [Strings.*] section are loaded first so that a Tokenizer can expand %name% in the keys
 * and fields of every section; one byte counter is shared across the whole parse. Lookups use an
 * InfContext (section index, line index) set by find_first_line and moved by find_next_line or
 * find_next_match_line, so parse or open must succeed before any lookup.
 */
#include "formats/inf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/file_io.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

// All substituted text of one file together; with kInfMaxSubstitutionDepth this keeps strings
// that name each other twice per level from growing without end.
constexpr size_t kMaxTotalBytes = 64u << 20;

// The error pointer is optional throughout, so this is the one place that checks it for null.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Writes cp as 1 to 4 UTF-8 bytes; for example U+00E9 (233) is below 0x800, giving
// 0xC0|(233>>6)=0xC3 and then 0x80|(233&0x3F)=0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One logical line: comments gone, continuations joined, quotes still in place.
struct RawLine {
  std::string text;
  size_t number = 0;  // first physical line, 1-based
};

using StringTable = std::unordered_map<std::string, std::string>;

// Turns one key or value part into fields: it drops quote marks, cuts unquoted blanks at both
// ends, and expands %name% when a string table is given. total_ points at a counter shared by
// every Tokenizer of a parse, so kMaxTotalBytes bounds the whole file rather than one line.
class Tokenizer {
 public:
  Tokenizer(const StringTable* strings, size_t* total) : strings_(strings), total_(total) {}

  // Splits text into fields at commas outside quotes (or keeps it whole when split is false).
  bool fields(std::string_view text, bool split, std::vector<std::string>* out, std::string* error) {
    std::string cur;
    // significant is the length to keep and only moves past text that counts, so trailing unquoted
    // blanks are cut in finish; for example '  a b  ' gives 'a b', while blanks inside quotes
    // survive.
    size_t significant = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        // Inside quotes a doubled quote gives one literal quote; any other quote only switches the
        // quoted state.
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          cur += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        significant = cur.size();
        continue;
      }
      if (c == ',' && !quoted && split) {
        if (!finish(cur, significant, out, error)) return false;
        cur.clear();
        significant = 0;
        ++i;
        continue;
      }
      // Expansion happens inside quotes as well. A '%' with no closing '%' after it falls through
      // as a plain character, and '%%' gives a single '%'. The expanded text is appended directly
      // to cur, so commas in it never start a new field.
      if (c == '%' && strings_) {
        const size_t end = text.find('%', i + 1);
        if (end != std::string_view::npos) {
          const std::string_view name = text.substr(i + 1, end - i - 1);
          if (name.empty()) {
            cur += '%';
          } else if (!substitute(name, 0, cur, error)) {
            return false;
          }
          significant = cur.size();
          i = end + 1;
          if (cur.size() > kInfMaxLineBytes) return too_long(error);
          continue;
        }
      }
      if (is_blank(c) && !quoted) {
        if (!cur.empty()) cur += c;  // trailing blanks are cut by significant
        ++i;
        continue;
      }
      cur += c;
      significant = cur.size();
      ++i;
    }
    return finish(cur, significant, out, error);
  }

 private:
  bool finish(std::string& cur, size_t significant, std::vector<std::string>* out, std::string* error) {
    cur.resize(significant);
    // The limit is checked before pushing, so a line keeps at most kInfMaxFields fields.
    if (out->size() >= kInfMaxFields) {
      set_error(error, "too many fields on one line");
      return false;
    }
    *total_ += cur.size();
    if (*total_ > kMaxTotalBytes) return too_long(error);
    out->push_back(std::move(cur));
    return true;
  }

  bool too_long(std::string* error) {
    set_error(error, "text too long after %strings% substitution");
    return false;
  }

  // %name% from [Strings]; a name it does not hold stays as written.
  bool substitute(std::string_view name, int depth, std::string& out, std::string* error) {
    const auto it = strings_->find(lower(name));
    if (it == strings_->end() || depth >= kInfMaxSubstitutionDepth) {
      out += '%';
      out += name;
      out += '%';
      return true;
    }
    const std::string& v = it->second;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == '%') {
        const size_t end = v.find('%', i + 1);
        if (end != std::string::npos) {
          const std::string_view inner = std::string_view(v).substr(i + 1, end - i - 1);
          if (inner.empty()) out += '%';
          else if (!substitute(inner, depth + 1, out, error)) return false;
          i = end + 1;
          if (out.size() > kInfMaxLineBytes) return too_long(error);
          continue;
        }
      }
      out += v[i++];
    }
    if (out.size() > kInfMaxLineBytes) return too_long(error);
    return true;
  }

  const StringTable* strings_;
  size_t* total_;
};

// The position of the first '=' outside quotes.
size_t find_equals(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == '=' && !quoted) return i;
  }
  return std::string_view::npos;
}

// Each physical line ends at '\n' and loses a trailing '\r'; a ';' outside quotes starts a
// comment. A trailing backslash that is not inside quotes joins the next physical line, with one
// space between non-empty parts. The logical line keeps the number of its first physical line, and
// empty logical lines are dropped.
bool logical_lines(std::string_view text, std::vector<RawLine>* out, std::string* error) {
  RawLine cur;
  bool continuing = false;
  size_t number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (pos == text.size() && !continuing) break;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view phys = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
    // Comment outside quotes ends the line.
    bool quoted = false;
    size_t cut = phys.size();
    for (size_t i = 0; i < phys.size(); ++i) {
      if (phys[i] == '"') quoted = !quoted;
      else if (phys[i] == ';' && !quoted) {
        cut = i;
        break;
      }
    }
    std::string_view body = trim(phys.substr(0, cut));
    if (!continuing) {
      cur = RawLine{};
      cur.number = number;
    }
    bool more = false;
    // quoted holds the state at the cut, so a backslash inside an unclosed quote stays literal.
    if (!body.empty() && body.back() == '\\' && !quoted) {
      body.remove_suffix(1);
      more = true;
    }
    if (continuing && !cur.text.empty() && !body.empty()) cur.text += ' ';
    cur.text.append(body.data(), body.size());
    if (cur.text.size() > kInfMaxLineBytes) {
      set_error(error, strprintf("line %zu is too long", cur.number));
      return false;
    }
    // On the last physical line pos is size+1, so a final backslash there cannot continue.
    continuing = more && pos <= text.size();
    if (!continuing) {
      const std::string_view t = trim(cur.text);
      if (!t.empty()) {
        if (out->size() >= kInfMaxLines) {
          set_error(error, "too many lines");
          return false;
        }
        out->push_back(RawLine{std::string(t), cur.number});
      }
    }
    if (pos > text.size()) break;
  }
  return true;
}

// O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then refuses. The
// buffer is sized from fstat and trimmed to the count pread_full returns.
bool read_inf_bytes(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kInfMaxFileBytes) {
    *why = "file too large for an INF file";
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  const ssize_t n = pread_full(fd.get(), out->data(), out->size(), 0);
  if (n < 0) {
    *why = std::strerror(errno);
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace

// With the FF FE mark the rest is read as UTF-16LE. A surrogate pair is combined, for example D83D
// DE00 gives 0x10000+(0x3D<<10)+0x200 = 0x1F600. Unpaired surrogates become '?', an odd last byte
// is ignored, and NUL units are dropped. Other input is copied byte for byte without a UTF-8 mark
// or NUL bytes, with no code page conversion.
std::string inf_text_from_bytes(std::span<const uint8_t> b) {
  std::string out;
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    out.reserve(b.size());
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
      uint32_t u = static_cast<uint32_t>(b[i] | (b[i + 1] << 8));
      // i+3 < size makes sure a low unit follows before it is read.
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
        const uint32_t lo = static_cast<uint32_t>(b[i + 2] | (b[i + 3] << 8));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else {
          u = '?';
        }
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        u = '?';
      }
      if (u == 0) continue;
      append_utf8(out, u);
    }
    return out;
  }
  size_t start = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) start = 3;
  out.reserve(b.size() - start);
  for (size_t i = start; i < b.size(); ++i)
    if (b[i] != 0) out += static_cast<char>(b[i]);
  return out;
}

// Everything is reset first. index_ is filled only at the end, so a parse that fails partway finds
// no sections.
bool InfFile::parse(std::span<const uint8_t> bytes, std::string* error) {
  sections_.clear();
  index_.clear();
  style_ = kInfStyleOldNt;
  if (bytes.size() > kInfMaxFileBytes) {
    set_error(error, "file too large for an INF file");
    return false;
  }
  const std::string text = inf_text_from_bytes(bytes);
  std::vector<RawLine> raw;
  if (!logical_lines(text, &raw, error)) return false;

  // Sections of the same name are one section; lines before the first header belong to none.
  struct RawSection {
    std::string name;
    std::vector<const RawLine*> lines;
  };
  std::vector<RawSection> rs;
  std::unordered_map<std::string, size_t> index;
  RawSection* current = nullptr;
  for (const RawLine& l : raw) {
    // text is never empty here, because logical_lines drops empty lines.
    if (l.text[0] == '[') {
      const size_t close = l.text.find(']');
      if (close == std::string::npos) {
        set_error(error, strprintf("line %zu: section name without ']'", l.number));
        return false;
      }
      // Anything after ']' is ignored, and the first spelling met becomes the section's name.
      std::string name(trim(std::string_view(l.text).substr(1, close - 1)));
      const std::string key = lower(name);
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(key, rs.size()).first;
        rs.push_back(RawSection{std::move(name), {}});
      }
      current = &rs[it->second];
      continue;
    }
    // Lines before the first header are dropped.
    if (current) current->lines.push_back(&l);
  }

  // [Strings], then localized [Strings.xxxx] for names it lacks: keys and values taken as written.
  StringTable strings;
  size_t total = 0;
  Tokenizer plain(nullptr, &total);
  // Keys and values are read whole and without expansion. key[0] and value[0] always exist,
  // because fields pushes exactly one field when it does not split, or else fails.
  auto load_strings = [&](const RawSection& s) -> bool {
    for (const RawLine* l : s.lines) {
      const size_t eq = find_equals(l->text);
      if (eq == std::string::npos) continue;
      std::vector<std::string> key, value;
      if (!plain.fields(std::string_view(l->text).substr(0, eq), false, &key, error)) return false;
      if (!plain.fields(std::string_view(l->text).substr(eq + 1), false, &value, error)) return false;
      // emplace keeps an existing name, so [Strings] wins and the localized sections, in file
      // order, only add names still missing.
      strings.emplace(lower(key[0]), value[0]);
    }
    return true;
  };
  if (auto it = index.find("strings"); it != index.end() && !load_strings(rs[it->second])) return false;
  for (const RawSection& s : rs)
    if (istarts_with(s.name, "strings.") && !load_strings(s)) return false;

  Tokenizer tok(&strings, &total);
  sections_.reserve(rs.size());
  for (const RawSection& s : rs) {
    Section out;
    out.name = s.name;
    out.lines.reserve(s.lines.size());
    for (const RawLine* l : s.lines) {
      Line line;
      std::string_view t = l->text;
      // The key is split at the first unquoted '=', and the key is expanded as one field; a line
      // without '=' has no key, and all its text becomes fields.
      const size_t eq = find_equals(t);
      if (eq != std::string_view::npos) {
        std::vector<std::string> key;
        if (!tok.fields(t.substr(0, eq), false, &key, error)) return false;
        line.has_key = true;
        line.key = std::move(key[0]);
        t = t.substr(eq + 1);
      }
      if (!tok.fields(t, true, &line.fields, error)) return false;
      out.lines.push_back(std::move(line));
    }
    sections_.push_back(std::move(out));
  }
  // The positions in index match sections_, because both follow the order of rs.
  index_ = std::move(index);

  // This must run after index_ is set, since value looks the section up there.
  const auto sig = value("Version", "Signature");
  if (sig && (iequals(*sig, "$Windows NT$") || iequals(*sig, "$Chicago$") || iequals(*sig, "$Windows 95$")))
    style_ = kInfStyleWin4;
  return true;
}

bool InfFile::open(const std::string& path, std::string_view class_name, unsigned styles, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_inf_bytes(path, &bytes, &why)) {
    set_error(error, strprintf("cannot read %s: %s", path.c_str(), why.c_str()));
    return false;
  }
  if (!parse(bytes, &why)) {
    set_error(error, strprintf("%s: %s", path.c_str(), why.c_str()));
    return false;
  }
  if ((style_ & styles) == 0) {
    set_error(error, strprintf("%s is not written in an accepted INF style", path.c_str()));
    return false;
  }
  if (!class_name.empty()) {
    bool match = false;
    // Class must match whole, case-insensitively; OptionType only needs to begin with class_name.
    if (auto c = value("Version", "Class")) match = iequals(*c, class_name);
    // Old NT files name their kind in [Identification] OptionType (NetAdapter, NetDriver...).
    if (!match && style_ == kInfStyleOldNt)
      if (auto t = value("Identification", "OptionType")) match = istarts_with(*t, class_name);
    if (!match) {
      set_error(error, strprintf("%s is not of class %.*s", path.c_str(), static_cast<int>(class_name.size()),
                                 class_name.data()));
      return false;
    }
  }
  return true;
}

std::optional<size_t> InfFile::find_section(std::string_view name) const {
  const auto it = index_.find(lower(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// A key of nullopt takes the first line of the section; otherwise only lines that have a key are
// compared. ctx is left untouched on failure.
bool InfFile::find_first_line(std::string_view section, std::optional<std::string_view> key, InfContext* ctx) const {
  const auto s = find_section(section);
  if (!s) return false;
  const auto& lines = sections_[*s].lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!key || (lines[i].has_key && iequals(lines[i].key, *key))) {
      *ctx = InfContext{*s, i};
      return true;
    }
  }
  return false;
}

bool InfFile::find_next_line(InfContext* ctx) const {
  // At the last line it returns false and leaves ctx where it was.
  if (ctx->section >= sections_.size() || ctx->line + 1 >= sections_[ctx->section].lines.size()) return false;
  ++ctx->line;
  return true;
}

bool InfFile::find_next_match_line(InfContext* ctx, std::string_view key) const {
  if (ctx->section >= sections_.size()) return false;
  const auto& lines = sections_[ctx->section].lines;
  for (size_t i = ctx->line + 1; i < lines.size(); ++i) {
    if (lines[i].has_key && iequals(lines[i].key, key)) {
      ctx->line = i;
      return true;
    }
  }
  return false;
}

const InfFile::Line* InfFile::line(const InfContext& ctx) const {
  if (ctx.section >= sections_.size() || ctx.line >= sections_[ctx.section].lines.size()) return nullptr;
  return &sections_[ctx.section].lines[ctx.line];
}

// Field 0 is the key (empty when the line has none), and fields 1..n are the values after the '='.
std::optional<std::string> InfFile::string_field(const InfContext& ctx, size_t n) const {
  const Line* l = line(ctx);
  if (!l) return std::nullopt;
  if (n == 0) return l->has_key ? l->key : std::string();
  if (n > l->fields.size()) return std::nullopt;
  return l->fields[n - 1];
}

size_t InfFile::field_count(const InfContext& ctx) const {
  const Line* l = line(ctx);
  return l ? l->fields.size() : 0;
}

// Joins the fields as they were stored after expansion and quote removal, leaving out the key.
std::optional<std::string> InfFile::line_text(const InfContext& ctx) const {
  const Line* l = line(ctx);
  if (!l) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < l->fields.size(); ++i) {
    if (i) out += ',';
    out += l->fields[i];
  }
  return out;
}

// nullopt only when no line has the key; a line such as 'key=' gives an empty string.
std::optional<std::string> InfFile::value(std::string_view section, std::string_view key) const {
  InfContext ctx;
  if (!find_first_line(section, key, &ctx)) return std::nullopt;
  auto v = string_field(ctx, 1);
  return v ? v : std::string();
}

}  // namespace quilo
