// One line of a directory listing as "dir.txt" and the console's listing (message 111) show it:
// the name cut to 62 characters, a tab, the creation date as the short local date cut to 8
// characters, a tab, the size as the 32-bit signed value the listing has always shown.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace quilo {

inline std::string directory_line(const char* name, time_t created, long long size) {
  struct tm local {};
  localtime_r(&created, &local);
  char date[32];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  char line[128];
  std::snprintf(line, sizeof line, "%.62s\t%.8s\t%d", name, date, static_cast<int>(size));
  return line;
}

}  // namespace quilo
