// Lines of the SYSLOG file: the local time in asctime form, a colon, a blank, the message.
#pragma once

#include <ctime>
#include <string>

namespace quilo {

// "%24.24s: %s\r\n" with the 24-character asctime text of t (C locale names).
std::string syslog_file_line(const std::tm& t, const char* message);

}  // namespace quilo
