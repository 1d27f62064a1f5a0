// Perl-compatible pattern tests for the settings validators (PCRE2).
#pragma once

#include <string_view>

namespace quilo::dhcp {

// True when pattern matches the whole text.
bool pattern_full_match(const char* pattern, std::string_view text);
// True when pattern matches at the start of the text.
bool pattern_prefix_match(const char* pattern, std::string_view text);

}  // namespace quilo::dhcp
