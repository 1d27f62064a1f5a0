// The system event log, on Linux syslog(3) (journald keeps it).
#pragma once

namespace quilo {

// Reports one error record: source name, event id and the message text.
void event_log_error(const char* source, int event_id, const char* message);

}  // namespace quilo
