/*
 * Formats one SYSLOG file line: a timestamp of weekday, month, day, time and year, right-aligned
 * to 24 characters, followed by ": ", the message and CRLF.
 */
#include "auxiliary/syslog_line.h"

#include <cstdio>

namespace quilo {

std::string syslog_file_line(const std::tm& t, const char* message) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = (t.tm_wday >= 0 && t.tm_wday < 7) ? kDays[t.tm_wday] : "???";
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[t.tm_mon] : "???";
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", day, month, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
  std::string line;
  char head[32];
  // %24.24s pads or cuts the stamp to 24 characters. With a four-digit year the stamp is exactly
  // 24 (3+1+3+3+1+8+1+4), so head holds 26 characters plus the NUL.
  std::snprintf(head, sizeof head, "%24.24s: ", stamp);
  line = head;
  line += message;
  line += "\r\n";
  return line;
}

}  // namespace quilo
