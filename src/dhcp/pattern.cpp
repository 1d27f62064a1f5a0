// Tests text against PCRE2 patterns, either over the whole text or only from its start. Each
// distinct pattern text is compiled once into a process-wide cache guarded by a mutex, and match
// data is made and freed per call, so callers share only the compiled code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "dhcp/pattern.h"

#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quilo::dhcp {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Compiled once per pattern text; the patterns are a fixed set.
pcre2_code* compiled(const char* pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<pcre2_code, CodeDeleter>> cache;
  std::lock_guard lock(mu);
  // Indexing inserts an empty slot for a new pattern; a pattern that fails to compile leaves it
  // empty, so it is compiled again on each later call and the test gives false.
  auto& slot = cache[pattern];
  if (!slot) {
    int err = 0;
    PCRE2_SIZE off = 0;
    slot.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err,
                             &off, nullptr));
  }
  // Cache entries are never removed, so the pointer stays valid after the lock is released.
  return slot.get();
}

bool match(const char* pattern, std::string_view text, uint32_t options) {
  pcre2_code* code = compiled(pattern);
  if (!code) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                       md, nullptr);
  pcre2_match_data_free(md);
  // A negative result means no match or a matching error, both false; zero still means a match.
  return rc >= 0;
}

}  // namespace

bool pattern_full_match(const char* pattern, std::string_view text) {
  return match(pattern, text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool pattern_prefix_match(const char* pattern, std::string_view text) {
  return match(pattern, text, PCRE2_ANCHORED);
}

}  // namespace quilo::dhcp
