#include "core/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/service_registry.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/startup.h"
#include "core/to_console.h"
#include "records/console_messages.h"
#include "platform/unique_fd.h"

namespace quilo {

bool notify_service_manager_at(const std::string& socket_name, const std::string& state) {
  // A path or '@' followed by an abstract name; anything else (an empty or a relative name,
  // or one longer than the address holds) is not a socket we may write to.
  if (socket_name.size() < 2 || (socket_name[0] != '/' && socket_name[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_name.size() > sizeof addr.sun_path) return false;
  if (socket_name[0] == '/' && socket_name.size() == sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    length += 1;  // the terminating NUL of a path
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  return sent == static_cast<ssize_t>(state.size());
}

bool notify_service_manager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return false;
  return notify_service_manager_at(name, state);
}

void reload_settings_and_services() {
  notify_service_manager("RELOADING=1");
  log_line(kLogNotable, "Thread Inf: reloading %s", settings_file_path().c_str());
  stop_services(true);
  // What lives only as long as the process (the log level, the console port) stays.
  const GlobalSettings old = settings_snapshot();
  GlobalSettings s = default_global_settings();
  load_all_settings(s, settings_file_path());
  s.log_level = old.log_level;
  s.console_port = old.console_port;
  std::string dir = choose_working_directory(std::getenv("QUILO_DIR"), s.TFTP_RootDirectory);
  if (::chdir(dir.c_str()) != 0) dir = field_text(old.working_directory);
  copy_field(s.working_directory, dir.c_str());
  run_settings_checks(s);
  settings_replace(s);
  console_send(kMsgGlobalSettings, &s, sizeof s, false);
  start_services(false);
  notify_service_manager("READY=1");
}

}  // namespace quilo
