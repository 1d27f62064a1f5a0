// Texts of the HTTP server's event reports: the log line of each server and client event,
// and the status text that goes to the console.
#pragma once

#include <string>

#include "net/generic_server.h"

namespace quilo {

// Log line of server events 9 to 25 (bind events 16 to 18 included); empty for other codes.
std::string http_server_event_line(int code, const MessageBlock& msg);

// Log line of client events 0 to 8.
std::string http_client_error_line(int code, const MessageBlock& msg);

// Log line of client event 9: client holds as many connections as one address may.
std::string http_source_limit_line(const char* client, const MessageBlock& msg);

// Log line and console status text of client events 26 to 34 (resource from the message
// block's first field). False for other codes.
bool http_request_event_texts(int code, const char* resource, const char* client,
                              std::string& line, std::string& status);

// The error report that follows the bind log line of events 16 to 18.
std::string http_bind_error_report(int code, int port, const std::string& address_text);

}  // namespace quilo
