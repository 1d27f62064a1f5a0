// Small text helpers of the HTTP server: dates, escaping for HTML, percent-encoding. The
// general ones (case-blind comparison, printf into a string) are in platform/text.h.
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

// s with every control byte (below 0x20, and 0x7F) written as "\xHH", so that text from a
// client cannot break or forge a log line; at most max bytes (an escape is never cut).
std::string escape_controls(std::string_view s, size_t max = std::string::npos);

// The Location of a redirect to path (a decoded request path): one absolute path on this
// server, however many slashes or backslashes the path began with, ending with "/".
std::string redirect_location(std::string_view path);

// Size text of the listings: "%.2f GB", "%.2f MB", "%.2f KB" or "%lu  B".
std::string size_text(uint64_t size);

}  // namespace quilo
