// Perl-compatible regular expressions (PCRE2), with the inline switches such as (?i) that the
// menu patterns use. A pattern is compiled once and may then be matched from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

// One match: where the whole match lies, and each capture group (npos when it took no part).
struct RegexMatch {
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::pair<size_t, size_t>> groups;  // [begin, end) per group, group 1 first
};

class Regex {
 public:
  // Compiles pattern; valid() tells whether it compiled, error() says why not.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool valid() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }

  // The first match at or after offset, or none.
  bool search(std::string_view text, RegexMatch* match = nullptr, size_t offset = 0) const;
  // A match that starts at the beginning of the text.
  bool match_prefix(std::string_view text, RegexMatch* match = nullptr) const;
  // A match that spans the whole text.
  bool match_full(std::string_view text) const;

 private:
  bool run(std::string_view text, size_t offset, unsigned options, RegexMatch* match) const;
  void* code_ = nullptr;  // pcre2_code_8
  std::string error_;
};

// One-shot forms over a process-wide cache of compiled patterns (the callers' patterns are a
// fixed set of texts). A pattern that does not compile never matches.
bool regex_search(const char* pattern, std::string_view text, RegexMatch* match = nullptr);
bool regex_match_prefix(const char* pattern, std::string_view text, RegexMatch* match = nullptr);
bool regex_match_full(const char* pattern, std::string_view text);

}  // namespace quilo
