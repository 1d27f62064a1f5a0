/*
 * Works out where a console looks for the service's port. It checks the services database, or else
 * a per-settings-file port file under the runtime directory, whose name comes from a hash of the
 * settings file path.
 */
#include "link/port_discovery.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/host.h"
#include "platform/program_dir.h"

namespace quilo {

std::string settings_file_from_environment() {
  const char* v = std::getenv("QUILO_INI");
  char path[260];
  program_dir_file(v ? v : "Quilo.ini", path, sizeof path);
  return path;
}

std::string settings_file_id(const std::string& settings_file) {
  // Computes the 64-bit FNV-1a hash of the path's bytes and prints it as 16 hex digits. The same
  // text always gives the same name, but two spellings of one file, such as with and without "./",
  // give two different names.
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : settings_file) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string console_port_file(const std::string& settings_file) {
  return runtime_directory() + "/quilo-" + settings_file_id(settings_file) + ".port";
}

int published_console_port(const std::string& settings_file) {
  std::ifstream in(console_port_file(settings_file));
  int port = 0;
  // Only the first number in the file counts, and only values from 1 to 65535 are accepted.
  // Anything else reads as 0, meaning no port was published.
  if (in >> port && port > 0 && port < 65536) return port;
  return 0;
}

int service_database_port(const char* name, const char* protocol) {
  struct servent entry, *result = nullptr;
  char buf[1024];
  // The reentrant lookup fills a caller-owned buffer. s_port is in network byte order, hence
  // ntohs.
  if (getservbyname_r(name, protocol, &entry, buf, sizeof buf, &result) == 0 && result)
    return ntohs(static_cast<uint16_t>(result->s_port));
  return 0;
}

}  // namespace quilo
