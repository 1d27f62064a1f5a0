/*
 * Formats and escapes the text the HTTP server writes: date headers, HTML, links, redirect
 * targets, log lines and listing sizes. Each function takes text in and returns new text, except
 * percent_decode, which rewrites its argument in place. The only shared data are constant name and
 * digit tables.
 */
#include "http/http_text.h"

#include <algorithm>
#include <cstdio>

namespace quilo {

namespace {
// Indexed by weekday with Sunday as 0, and by month minus 1.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns the value of one hex digit in either case, or -1 for any other character; callers test
// for the -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Civil date from days since 1970-01-01 (proleptic Gregorian). Done here rather than with
// gmtime_r, which takes the C library's time-zone lock on every call.
std::string http_date(time_t t) {
  int64_t secs = int64_t(t);
  // Splits t into whole days and seconds of the day. Division truncates toward zero, so for a time
  // before 1970 the remainder is negative and is moved into 0..86399 by borrowing one day: t = -1
  // gives day -1 and 86399 s, which is 23:59:59 on 31 Dec 1969.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Adding 11 keeps the operand positive for negative days: day -1 gives (-1 + 11) % 7 = 3, which
  // is Wednesday.
  int wday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts days in a March-based year, so the leap day falls at the end of a year, then splits
  // them into 400-year eras of 146097 days. For t = 0 this gives era 4, day of era 135080, year of
  // era 369, day of year 306 and mp 10, which is 1 January of 369 + 1600 + 1 = 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = int(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March (0) to February (11). January and February belong to the next
  // civil year, hence the +1 below.
  int month = int(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wday], day,
                kMonths[month - 1], static_cast<long long>(year), int(rem / 3600),
                int(rem / 60 % 60), int(rem % 60));
  return buf;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Unreserved characters pass through unchanged. Any other byte, including each byte of a
    // multibyte UTF-8 character, becomes %XY in upper-case hex; a space gives "%20".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void percent_decode(std::string& s) {
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    // Needs two characters after the '%': "a%2Fb" becomes "a/b", while "%zz", or a "%2" at the
    // end, is copied as it is. The write position never runs ahead of the read position, so
    // decoding in place overwrites only bytes already read.
    if (s[r] == '%' && r + 2 < s.size()) {
      int hi = hex_value(s[r + 1]);
      int lo = hex_value(s[r + 2]);
      if (hi >= 0 && lo >= 0) {
        s[w++] = static_cast<char>(hi * 16 + lo);
        r += 2;
        continue;
      }
    }
    s[w++] = s[r];
  }
  s.resize(w);
}

std::string escape_controls(std::string_view s, size_t max) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(s.size(), max));
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    const bool control = c < 0x20 || c == 0x7F;
    // A byte that would push the output past max ends it. With max = 5, "ab\n" gives "ab", because
    // the escape needs four bytes and 2 + 4 > 5.
    if (out.size() + (control ? 4 : 1) > max) break;
    if (control) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string redirect_location(std::string_view path) {
  // "//host/x" (or "/\\host/x", which browsers read alike) would name another server.
  size_t start = path.find_first_not_of("/\\");
  std::string out = "/";
  if (start != std::string_view::npos) out += path.substr(start);
  if (out.back() != '/') out += '/';
  return out;
}

std::string size_text(uint64_t size) {
  char buf[64];
  // Uses binary units with two decimals: 1536 gives "1.50 KB" and 1023 gives "1023  B".
  if (size >= (1ull << 30))
    std::snprintf(buf, sizeof buf, "%.2f GB", double(size) / double(1ull << 30));
  else if (size >= (1ull << 20))
    std::snprintf(buf, sizeof buf, "%.2f MB", double(size) / double(1ull << 20));
  else if (size >= 1024)
    std::snprintf(buf, sizeof buf, "%.2f KB", double(size) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%lu  B", static_cast<unsigned long>(size));
  return buf;
}

}  // namespace quilo
