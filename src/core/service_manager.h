// What the service manager (systemd with Type=notify) and the program tell each other: the
// program's state as a datagram of "KEY=VALUE" lines to the socket named by NOTIFY_SOCKET
// (without that variable nothing is sent), and the reload the manager asks for with SIGHUP.
#pragma once

#include <string>

namespace quilo {

// Sends state (such as "READY=1" or "STOPPING=1") to the socket in NOTIFY_SOCKET: a path, or an
// abstract socket name written with a leading '@'. Returns false when there is no socket to
// tell or the datagram could not be sent.
bool notify_service_manager(const std::string& state);

// Sends to the given socket name instead of NOTIFY_SOCKET (the same rules for the name).
bool notify_service_manager_at(const std::string& socket_name, const std::string& state);

// The reload (SIGHUP): suspends the worker services, reads the settings file again, makes the
// TFTP root the working directory as at start-up, and starts the enabled services, as a
// console's suspend and start would. The console link and its session stay; a connected
// console receives the new settings record.
void reload_settings_and_services();

}  // namespace quilo
