// How a console finds the service's end of the link: the services database's "quilo32" port,
// else the port the service published for its settings file, else 1994.
#pragma once

#include <string>

namespace quilo {

// The settings file of this process: QUILO_INI, else "Quilo.ini"; a plain name lives beside the
// executable, an absolute path is used as it is.
std::string settings_file_from_environment();

// Short stable identifier of a settings file path (hex), used for per-settings-file names.
std::string settings_file_id(const std::string& settings_file);
// The file through which a separate process learns the port: <runtime dir>/quilo-<id>.port.
std::string console_port_file(const std::string& settings_file);
// The port the service published for settings_file, or 0.
int published_console_port(const std::string& settings_file);

// The port of name/protocol ("udp" or "tcp") in the services database, or 0 when absent.
int service_database_port(const char* name, const char* protocol);

}  // namespace quilo
