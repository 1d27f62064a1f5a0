// Registers the HTTP service thread with the launcher.
#pragma once

namespace quilo {

void http_register();

// The HTTP service thread (slot "HTTP").
void httpd_thread();

}  // namespace quilo
