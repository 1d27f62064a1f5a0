// The SYSLOG service thread (slot "SYSLOG", UDP port 514).
#pragma once

namespace quilo {

void syslog_thread();

}  // namespace quilo
