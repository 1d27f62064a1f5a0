// Small text helpers of the HTTP server: dates, escaping for HTML, percent-encoding.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quilo {

// "%a, %d %b %Y %H:%M:%S GMT" of t in UTC, English names whatever the locale.
std::string http_date(time_t t);

// Text that shows s literally inside HTML text or a double-quoted attribute.
std::string html_escape(std::string_view s);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and '/' when keep_slash), so the
// text is safe inside a link or a Location header and decodes back to s.
std::string percent_encode(std::string_view s, bool keep_slash);

// Decodes "%XY" pairs (hex digits in either case) in place. A '%' not followed by two hex
// digits stays as it is; '+' is not translated.
void percent_decode(std::string& s);

// Case-insensitive (ASCII) comparison and search.
bool iequals(std::string_view a, std::string_view b);
int icompare(std::string_view a, std::string_view b);
size_t ifind(std::string_view hay, std::string_view needle);

// printf into a string of any length.
std::string string_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Size text of the listings: "%.2f GB", "%.2f MB", "%.2f KB" or "%lu  B".
std::string size_text(uint64_t size);

}  // namespace quilo
