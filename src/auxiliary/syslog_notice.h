// The console's SYSLOG list entry (message 107): sender address text, then the message.
#pragma once

#include <cstdint>
#include <vector>

namespace quilo {

// sender in network byte order; message NUL-terminated. Length = message length + 17.
std::vector<uint8_t> syslog_notice_record(uint32_t sender, const char* message);

}  // namespace quilo
