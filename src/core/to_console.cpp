#include "core/to_console.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/directory_line.h"
#include "core/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/thread_queue.h"
#include "libs/mini_tcp4u/tcp4u_exchg.h"
#include "platform/host.h"

namespace quilo {

namespace {

constexpr uint32_t kDeliveryFlag = 0x10000;

std::atomic<bool> g_session{false};
std::atomic<bool> g_console_ended{false};
std::atomic<int> g_connection{-1};
std::atomic<uint16_t> g_listen_port{0};
std::atomic<std::thread::id> g_console_thread_id{};
std::mutex g_send_lock;     // serialises waiting senders
Event g_delivered(false);   // set by the Console thread when a waited-for message was sent

ConsoleHooks g_hooks;

uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool on_console_thread() { return g_console_thread_id.load() == std::this_thread::get_id(); }

// Waits up to ms milliseconds in steps of 25 ms, stopping early when the Console slot stops.
void pause_while_running(int ms) {
  for (int waited = 0; waited < ms && service_running(kSlotConsole); waited += 25) sleep_ms(25);
}

int console_port_setting() {
  if (int port = effective_service_port("quilo32", "tcp", 0, 0); port > 0) return port;
  // QUILO_CONSOLE_PORT moves the link off 1994, e.g. for instances that run side by side.
  if (const char* env = std::getenv("QUILO_CONSOLE_PORT"); env && *env) return std::atoi(env);
  return settings_read([](const GlobalSettings& s) { return static_cast<int>(s.console_port); });
}

void publish_port(uint16_t port) {
  g_listen_port.store(port);
  std::string file = console_port_file(settings_file_path());
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
  }
  std::rename(tmp.c_str(), file.c_str());
}

void unpublish_port() { std::remove(console_port_file(settings_file_path()).c_str()); }

// The listening socket on 127.0.0.1 (the link is a loopback link). Returns -1 on failure.
int open_listener() {
  int port = console_port_setting();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(attempt == 0 ? port : 0));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      publish_port(ntohs(addr.sin_port));
      return fd;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) {
      errno = err;
      return -1;
    }
    // The port is taken: let the system choose one and publish it.
  }
  return -1;
}

void deliver_queue(int fd) {
  while (auto entry = queue_take(kConsoleQueue)) {
    send_frame(fd, entry->tag & 0xFFFF, entry->bytes.data(), entry->bytes.size());
    if (entry->tag & kDeliveryFlag) g_delivered.set();
  }
}

void send_direct(int fd, uint32_t code, const void* bytes, size_t length) {
  send_frame(fd, code, bytes, length);
}

void set_working_directory(const char* path) {
  char full[PATH_MAX];
  struct stat st;
  if (!path[0] || ::stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || !::realpath(path, full)) return;
  if (std::strlen(full) > 259) return;
  if (::chdir(full) != 0) return;
  settings_update([&](GlobalSettings& s) { copy_field(s.working_directory, full); });
}

std::string payload_text(const uint8_t* payload, size_t length) {
  return std::string(reinterpret_cast<const char*>(payload), strnlen(reinterpret_cast<const char*>(payload), length));
}

void send_directory(int fd) {
  std::string dir = settings_read([](const GlobalSettings& s) { return std::string(s.working_directory); });
  std::vector<std::string> lines;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (lines.size() >= 200) break;
      std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      lines.push_back(directory_line(e->d_name, st.st_mtime, st.st_size));
    }
    ::closedir(d);
  }
  std::vector<uint8_t> out(4 + lines.size() * 64, 0);
  uint32_t count = static_cast<uint32_t>(lines.size());
  std::memcpy(out.data(), &count, 4);
  for (size_t i = 0; i < lines.size(); ++i)
    std::memcpy(out.data() + 4 + i * 64, lines[i].data(), std::min<size_t>(lines[i].size(), 63));
  send_direct(fd, kMsgDirectory, out.data(), out.size());
}

}  // namespace

ConsoleHooks& console_hooks() { return g_hooks; }
bool console_session_active() { return g_session.load(); }
bool console_thread_ended() { return g_console_ended.load(); }
uint16_t console_listen_port() { return g_listen_port.load(); }

std::string settings_file_id(const std::string& settings_file) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : settings_file) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string console_port_file(const std::string& settings_file) {
  return runtime_directory() + "/quilo-" + settings_file_id(settings_file) + ".port";
}

int console_send(uint32_t code, const void* bytes, size_t length, bool wait) {
  if (!g_session.load()) return 0;
  if (!wait) {
    if (queue_post(kConsoleQueue, bytes, length, code & 0xFFFF)) signal_service(kSlotConsole);
    return 1;
  }
  // The Console thread is the only writer: on its own thread the message goes out at once.
  if (on_console_thread()) {
    int fd = g_connection.load();
    if (fd >= 0) {
      deliver_queue(fd);
      send_frame(fd, code & 0xFFFF, bytes, length);
    }
    return 1;
  }
  std::lock_guard guard(g_send_lock);
  // Wait (bounded by the session's life) until everything queued before has gone out.
  while (g_session.load() && queue_size(kConsoleQueue) > 0) sleep_ms(5);
  if (!g_session.load()) return 1;
  g_delivered.reset();
  if (!queue_post(kConsoleQueue, bytes, length, (code & 0xFFFF) | kDeliveryFlag)) return 1;
  signal_service(kSlotConsole);
  while (g_session.load() && service_running(kSlotConsole)) {
    if (g_delivered.wait(100)) break;
  }
  return 1;
}

void console_dispatch(int fd, uint32_t code, const uint8_t* payload, size_t length) {
  debug_trace("TFTPd console receive msg %d\n", static_cast<int>(code));
  switch (code) {
    case kCmdCancelTransfer: {
      if (length < 4) break;
      uint32_t n = read_u32(payload);
      log_line(1, "transfer %d must be killed", static_cast<int>(n));
      if (g_hooks.cancel_transfer) g_hooks.cancel_transfer(n);
      break;
    }
    case kCmdStopTftp:
      debug_trace("terminating TFTP service\n");
      set_service_running(kSlotTftp, false);
      signal_service(kSlotTftp);
      break;
    case kCmdStopDhcp:
      debug_trace("terminating DHCP service\n");
      set_service_running(kSlotDhcp, false);
      signal_service(kSlotDhcp);
      break;
    case kCmdStopServices:
      debug_trace("stopping services\n");
      stop_services(false);
      break;
    case kCmdSuspendServices:
      debug_trace("suspending services\n");
      stop_services(true);
      break;
    case kCmdStartServices:
      debug_trace("starting services\n");
      start_services(false);
      break;
    case kCmdGetDhcpSettings: {
      debug_trace("sending DHCP settings\n");
      std::vector<uint8_t> record(kDhcpSettingsRecordSize, 0);
      if (g_hooks.get_dhcp_settings) g_hooks.get_dhcp_settings(record.data());
      send_direct(fd, kMsgDhcpSettings, record.data(), record.size());
      break;
    }
    case kCmdGetGlobalSettings: {
      debug_trace("sending TFTP settings\n");
      GlobalSettings s = settings_snapshot();
      send_direct(fd, kMsgGlobalSettings, &s, sizeof s);
      break;
    }
    case kCmdStoreDhcpSettings:
      debug_trace("storing new DHCP settings\n");
      if (g_hooks.store_dhcp_settings) g_hooks.store_dhcp_settings(payload, length);
      break;
    case kCmdStoreGlobalSettings: {
      debug_trace("storing new TFTP settings\n");
      if (length != sizeof(GlobalSettings)) break;  // not a settings record: keep ours
      GlobalSettings s;
      std::memcpy(&s, payload, sizeof s);
      // Fields are NUL-terminated whatever arrived.
      s.QUILO_ConsolePassword[sizeof s.QUILO_ConsolePassword - 1] = '\0';
      s.TFTP_RootDirectory[sizeof s.TFTP_RootDirectory - 1] = '\0';
      s.working_directory[sizeof s.working_directory - 1] = '\0';
      // An empty password keeps the one in force: the link is never left without one.
      if (!s.QUILO_ConsolePassword[0])
        settings_read([&](const GlobalSettings& g) {
          copy_field(s.QUILO_ConsolePassword, g.QUILO_ConsolePassword);
          return 0;
        });
      settings_replace(s);
      set_working_directory(s.TFTP_RootDirectory);
      save_all_settings();
      break;
    }
    case kCmdRestoreDefaults:
      debug_trace("restore default settings\n");
      restore_defaults();
      break;
    case kCmdSetWorkingDirectory: {
      std::string path = payload_text(payload, length);
      if (path.size() > 259) path.resize(259);
      debug_trace("changing working directory to <%s>\n", path.c_str());
      set_working_directory(path.c_str());
      break;
    }
    case kCmdGetWorkingDirectory: {
      std::string dir =
          settings_read([](const GlobalSettings& s) { return std::string(s.working_directory); });
      debug_trace("sending working directory <%s>\n", dir.c_str());
      send_direct(fd, kMsgWorkingDirectory, dir.c_str(), dir.size() + 1);
      break;
    }
    case kCmdDeleteLease: {
      if (length < 4) break;
      uint32_t key = read_u32(payload);
      debug_trace("deleting DHCP entry %X\n", key);
      if (g_hooks.delete_lease) g_hooks.delete_lease(key);
      break;
    }
    case kCmdGetRunningServices: {
      debug_trace("sending running services\n");
      uint32_t mask = running_services_mask();
      send_direct(fd, kMsgRunningServices, &mask, sizeof mask);
      break;
    }
    case kCmdGetInterfaces:
      debug_trace("sending IP interfaces");
      local_address_list_invalidate();
      break;
    case kCmdGetDirectory:
      debug_trace("sending Directory content");
      send_directory(fd);
      break;
    default:
      debug_trace("Service received unknown message %d\n", static_cast<int>(code));
      break;
  }
}

void console_thread() {
  g_console_thread_id.store(std::this_thread::get_id());
  g_console_ended.store(false);
  queue_create(kConsoleQueue, kConsoleQueueCapacity);
  Event* wake = service_wake_event(kSlotConsole);
  std::vector<uint8_t> buffer(kConsoleReceiveBuffer);
  while (service_running(kSlotConsole)) {
    debug_trace("opening comm socket\n");
    g_session.store(false);
    int listener = open_listener();
    if (listener < 0) {
      log_error_box("can not create listening socket\nError %d", errno);
      pause_while_running(1000);
      continue;
    }
    WaitSource sources[2] = {WaitSource::of(*wake), WaitSource::readable(listener)};
    int which = wait_any(sources, -1);
    if (which != 1) {
      ::close(listener);
      continue;
    }
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int accept_err = errno;
    ::close(listener);  // one console at a time: nobody else can connect during a session
    if (conn < 0) {
      log_error_box("accept error %d", accept_err);
      continue;
    }
    int on = 1;
    if (::setsockopt(conn, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      debug_trace("Error %d during setsockopt\n", errno);
    debug_trace("Verify Console/GUI parameters\n");
    std::string password = settings_read(
        [](const GlobalSettings& s) { return std::string(s.QUILO_ConsolePassword, strnlen(s.QUILO_ConsolePassword, 12)); });
    int hs = console_handshake(conn, kServiceSide, kConsoleProtocolVersion, password, 10);
    if (hs != kHandshakeOk) {
      debug_trace("console handshake refused (%d)\n", hs);
      ::close(conn);
      pause_while_running(1000);
      continue;
    }
    debug_trace("Version check OK\n");
    // Whatever was queued for an earlier console is stale.
    while (queue_take(kConsoleQueue)) {
    }
    g_delivered.reset();
    g_connection.store(conn);
    g_session.store(true);
    int last = 1;
    while (service_running(kSlotConsole) && (last > 0 || last == kFrameTimeout)) {
      WaitSource session_sources[2] = {WaitSource::of(*wake), WaitSource::readable(conn)};
      int ready = wait_any(session_sources, -1);
      if (ready == 0) {
        deliver_queue(conn);
        continue;
      }
      if (ready != 1) break;
      last = receive_frame(conn, buffer.data(), buffer.size(), 10);
      if (last <= 0) {
        debug_trace("rcvd error %d/%d in console\n", last, errno);
        continue;
      }
      log_line(9, "received %d bytes from console", last);
      if (last >= 4) {
        uint32_t code = read_u32(buffer.data());
        console_dispatch(conn, code, buffer.data() + 4, static_cast<size_t>(last - 4));
      }
      deliver_queue(conn);
    }
    deliver_queue(conn);
    g_session.store(false);
    g_connection.store(-1);
    g_delivered.set();  // release a sender still waiting for this session
    ::close(conn);
    debug_trace("end of GUI session\n");
  }
  g_session.store(false);
  queue_close(kConsoleQueue);
  unpublish_port();
  debug_trace("Thread Inf: *** End of console thread\n");
  g_console_ended.store(true);
}

}  // namespace quilo
