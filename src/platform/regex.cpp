// Wraps PCRE2 compiled patterns for 8-bit text; the code-unit width has to be defined before
// pcre2.h is included, and 8 selects the byte API. The constructor compiles once and keeps either
// the code or an error text. search, match_prefix and match_full all go through run and differ
// only in start offset and anchoring options. Each call creates its own match data, so one
// compiled pattern can be matched by several threads at once. The free functions look the pattern
// up in a process-wide, mutex-guarded cache, compiling it on first use and keeping it for the life
// of the process.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <map>
#include <mutex>
#include <utility>

namespace quilo {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Compiled with no options, so case-blind and other switches come only from inline settings such
  // as (?i) in the pattern.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                   &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR text[160];
    pcre2_get_error_message(err, text, sizeof text);
    // The offset is where compilation stopped in the pattern, and it is appended after the
    // library's message.
    error_ = std::string(reinterpret_cast<const char*>(text)) + " at offset " + std::to_string(offset);
    return;
  }
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& o) noexcept : code_(std::exchange(o.code_, nullptr)), error_(std::move(o.error_)) {}

Regex& Regex::operator=(Regex&& o) noexcept {
  if (this != &o) {
    if (code_) pcre2_code_free(as_code(code_));
    code_ = std::exchange(o.code_, nullptr);
    error_ = std::move(o.error_);
  }
  return *this;
}

bool Regex::run(std::string_view text, size_t offset, unsigned options, RegexMatch* match) const {
  // An invalid pattern, or an offset past the end of the text, is reported as no match.
  if (!code_ || offset > text.size()) return false;
  // Match data is sized from the pattern: one ovector pair for the whole match plus one per
  // capture group.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  if (!md) return false;
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             offset, options, md, nullptr);
  // match is filled only on success; a negative rc means either no match or a matching error, and
  // both give false.
  if (rc >= 0 && match) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const uint32_t pairs = pcre2_get_ovector_count(md);
    match->begin = ov[0];
    match->end = ov[1];
    match->groups.clear();
    for (uint32_t i = 1; i < pairs; ++i) {
      // A group that took no part gets npos at both ends, so it cannot be mistaken for an empty
      // capture.
      const bool unset = ov[2 * i] == PCRE2_UNSET;
      match->groups.emplace_back(unset ? std::string_view::npos : ov[2 * i],
                                 unset ? std::string_view::npos : ov[2 * i + 1]);
    }
  }
  pcre2_match_data_free(md);
  return rc >= 0;
}

bool Regex::search(std::string_view text, RegexMatch* match, size_t offset) const {
  return run(text, offset, 0, match);
}

bool Regex::match_prefix(std::string_view text, RegexMatch* match) const {
  return run(text, 0, PCRE2_ANCHORED, match);
}

bool Regex::match_full(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr);
}

namespace {

const Regex& cached(const char* pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(std::string_view(pattern));
  // A pattern that fails to compile is cached too, so it is compiled only once and every later
  // call fails through run's null-code check.
  if (it == cache.end()) it = cache.emplace(pattern, std::make_unique<Regex>(pattern)).first;
  // Map nodes never move, so the returned reference stays valid after later insertions; the lock
  // is released before the caller matches.
  return *it->second;
}

}  // namespace

bool regex_search(const char* pattern, std::string_view text, RegexMatch* match) {
  return cached(pattern).search(text, match);
}

bool regex_match_prefix(const char* pattern, std::string_view text, RegexMatch* match) {
  return cached(pattern).match_prefix(text, match);
}

bool regex_match_full(const char* pattern, std::string_view text) {
  return cached(pattern).match_full(text);
}

}  // namespace quilo
