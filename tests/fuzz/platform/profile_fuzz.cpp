// Profile text from outside: parsing, lookups, edits and the text round trip agree.
// Input: the document, then NUL-separated section, key and value for one edit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

// Only spaces and tabs are trimmed, the same set the validity rule below assumes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at the first NUL; with none left the whole rest is the field and rest becomes empty, so
// missing fields read as empty. Example: "d\0S\0k" gives "d", "S", "k", then "".
std::string_view next_field(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view field = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return field;
}

// The same document again must read the same.
void check_round_trip(const quilo::ProfileFile& f, std::string_view section) {
  // Printing the reparsed text must give the same text back, and every key of the section must
  // read alike in both.
  std::string text = f.text();
  quilo::ProfileFile g;
  g.parse(text);
  if (g.text() != text) abort();
  for (const std::string& k : f.keys(section))
    if (f.get(section, k) != g.get(section, k)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 64 KiB are skipped.
  if (size > 65536) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view doc = next_field(rest);
  std::string_view section = next_field(rest);
  std::string_view key = next_field(rest);
  // Copied so that c_str() hands set a NUL-terminated value; it holds no NUL, since fields split
  // at NUL.
  std::string value(next_field(rest));

  quilo::ProfileFile f;
  f.parse(doc);
  check_round_trip(f, section);
  auto before = f.get(section, key);
  // Every key that keys() lists must also be readable.
  for (const std::string& k : f.keys(section))
    if (!f.get(section, k)) abort();

  f.set(section, key, value.c_str());
  std::string_view k = trim(key), s = trim(section);
  // The cases in which set is expected to store: a trimmed key that is not empty, does not begin
  // with '[' or ';' and holds no '=', CR or LF, in a section with no ']', CR or LF.
  bool valid = !k.empty() && k[0] != '[' && k[0] != ';' &&
               k.find_first_of("=\r\n") == std::string_view::npos &&
               s.find_first_of("]\r\n") == std::string_view::npos;
  auto after = f.get(section, key);
  if (valid) {
    // The expected read is the value up to its first CR or LF, trimmed, with one pair of enclosing
    // double quotes removed: " \"ab\" \nx" gives "ab".
    std::string_view want = trim(std::string_view(value).substr(0, value.find_first_of("\r\n")));
    if (want.size() >= 2 && want.front() == '"' && want.back() == '"')
      want = want.substr(1, want.size() - 2);
    if (after != std::string(want)) abort();
  } else if (after != before) {
    abort();
  }
  check_round_trip(f, section);

  // A null value removes the key.
  f.set(section, key, nullptr);
  if (valid && f.get(section, key)) abort();
  check_round_trip(f, section);
  return 0;
}
