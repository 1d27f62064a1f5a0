/*
 * ASCII-only case mapping, case-blind comparison and search, trimming, splitting, printf
 * formatting into a std::string, and IPv4 conversion between dotted text and a network-order
 * integer. Every case-blind function lowers each byte through lower_char, which changes only A-Z,
 * so bytes outside that range compare byte for byte.
 */
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>

namespace quilo {
namespace {

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_char(c);
  return out;
}

int icompare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned, so those above 127 sort after ASCII.
    const auto x = static_cast<unsigned char>(lower_char(a[i]));
    const auto y = static_cast<unsigned char>(lower_char(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first: "ab" comes before "ABC".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && icompare(a, b) == 0;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Tries every start position in turn; an empty needle is found at 0.
size_t ifind(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const size_t b = s.find_first_not_of(blanks);
  // A text made only of blanks gives an empty view.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The piece after the last separator is always added, so "" gives one empty piece and "a,"
      // gives "a" and "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string strprintf(const char* fmt, ...) {
  char small[1024];  // HTTP headers and log lines fit: formatted once
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The copy is needed because the first vsnprintf consumes ap and the longer-text path has to
  // format again.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // For a 1500-character result the first pass returns 1500; the string is sized to 1500, and
    // the second pass writes those characters plus the NUL into the string's terminator slot.
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return out;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t out = 0;
  auto* b = reinterpret_cast<unsigned char*>(&out);
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view p = parts[i];
    // At most three digits keeps v within 999 before the range check: "256" is rejected, "010" is
    // accepted as 10.
    if (p.empty() || p.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    b[i] = static_cast<unsigned char>(v);
  }
  return out;
}

char* ipv4_text(uint32_t network_order, char (&out)[16]) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

std::string ipv4_text(uint32_t network_order) {
  char buf[16];
  return ipv4_text(network_order, buf);
}

}  // namespace quilo
