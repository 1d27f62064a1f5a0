#include "core/to_console.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include "core/console_commands.h"
#include "records/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/thread_queue.h"
#include "link/port_discovery.h"
#include "link/tcp4u_exchg.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/unique_fd.h"

namespace quilo {

namespace {

constexpr uint32_t kDeliveryFlag = 0x10000;
// The longest a sender waits for its message to reach the console.
constexpr int kSenderWaitMs = 1000;
// A handshake that fails on a wrong proof or version is followed by this pause (a guess costs
// a second); one that ran out of time has cost its time already.
constexpr int kRefusedPauseMs = 1000;
constexpr int kHandshakeSeconds = 10;

std::atomic<bool> g_session{false};
std::atomic<uint64_t> g_session_number{0};  // counts the consoles that logged in
std::atomic<bool> g_console_ended{false};
std::atomic<int> g_connection{-1};
std::atomic<std::thread::id> g_console_thread_id{};
std::mutex g_send_lock;     // serialises waiting senders
Event g_delivered(false);   // set by the Console thread when a waited-for message was sent

bool on_console_thread() { return g_console_thread_id.load() == std::this_thread::get_id(); }

// Waits up to ms milliseconds in steps of 25 ms, stopping early when the Console slot stops.
void pause_while_running(int ms) {
  for (int waited = 0; waited < ms && service_running(kSlotConsole); waited += 25) sleep_ms(25);
}

int console_port_setting() {
  if (int port = service_database_port("quilo32", "tcp"); port > 0) return port;
  // QUILO_CONSOLE_PORT moves the link off 1994, e.g. for instances that run side by side.
  if (const char* env = std::getenv("QUILO_CONSOLE_PORT"); env && *env) return std::atoi(env);
  return settings_read([](const GlobalSettings& s) { return static_cast<int>(s.console_port); });
}

void publish_port(uint16_t port) {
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
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(attempt == 0 ? port : 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      publish_port(ntohs(addr.sin_port));
      return fd.release();
    }
    int err = errno;
    fd.reset();
    if (err != EADDRINUSE) {
      errno = err;
      return -1;
    }
    // The port is taken: let the system choose one and publish it.
  }
  return -1;
}

// Sends everything queued, in order. False when the console took nothing for the send time
// limit: the connection is shut down then, and what is still queued stays for the next session
// to drop.
bool deliver_queue(int fd) {
  while (auto entry = queue_take(kConsoleQueue)) {
    bool sent = send_frame(fd, entry->tag & 0xFFFF, entry->bytes.data(), entry->bytes.size());
    if (entry->tag & kDeliveryFlag) g_delivered.set();
    if (!sent) return false;
  }
  return true;
}

}  // namespace

bool console_thread_ended() { return g_console_ended.load(); }

uint64_t console_session() { return g_session.load() ? g_session_number.load() : 0; }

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
  // A console that does not read must not hold a service up: every wait here is bounded, and
  // what was posted is still delivered in order after the sender has gone on.
  std::unique_lock guard(g_send_lock, std::defer_lock);
  const uint64_t give_up = monotonic_ms() + kSenderWaitMs;
  while (!guard.try_lock()) {
    if (monotonic_ms() >= give_up) break;
    sleep_ms(5);
  }
  // Until everything queued before has gone out.
  while (g_session.load() && queue_size(kConsoleQueue) > 0 && monotonic_ms() < give_up)
    sleep_ms(5);
  if (!g_session.load()) return 1;
  if (guard.owns_lock()) g_delivered.reset();
  if (!queue_post(kConsoleQueue, bytes, length, (code & 0xFFFF) | kDeliveryFlag)) return 1;
  signal_service(kSlotConsole);
  while (guard.owns_lock() && g_session.load() && service_running(kSlotConsole)) {
    uint64_t now = monotonic_ms();
    if (now >= give_up) break;
    if (g_delivered.wait(static_cast<int>(std::min<uint64_t>(100, give_up - now)))) break;
  }
  return 1;
}

void console_dispatch(int fd, uint32_t code, const uint8_t* payload, size_t length) {
  debug_trace("TFTPd console receive msg %d\n", static_cast<int>(code));
  const ConsoleCommand command{fd, code, std::span<const uint8_t>(payload, length)};
  ConsoleCommandHandler handler = registered_console_command(code);
  if (!handler) handler = core_console_command(code);
  if (handler)
    handler(command);
  else
    debug_trace("Service received unknown message %d\n", static_cast<int>(code));
}

void console_thread() {
  set_log_console({console_send, console_thread_ended});
  g_console_thread_id.store(std::this_thread::get_id());
  g_console_ended.store(false);
  queue_create(kConsoleQueue, kConsoleQueueCapacity);
  Event* wake = service_wake_event(kSlotConsole);
  std::vector<uint8_t> buffer(kConsoleReceiveBuffer);
  // The listener stays open while a console proves itself (a console that connects meanwhile
  // waits in the backlog instead of being refused) and closes once a session begins: one
  // console at a time.
  UniqueFd listener;
  while (service_running(kSlotConsole)) {
    g_session.store(false);
    if (!listener) {
      debug_trace("opening comm socket\n");
      listener.reset(open_listener());
      if (!listener) {
        log_error_box("can not create listening socket\nError %d", errno);
        pause_while_running(1000);
        continue;
      }
    }
    WaitSource sources[2] = {WaitSource::of(*wake), WaitSource::readable(listener.get())};
    int which = wait_any(sources, -1);
    if (which != 1) {
      listener.reset();
      continue;
    }
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    int accept_err = errno;
    const int conn = connection.get();
    if (!connection) {
      listener.reset();
      log_error_box("accept error %d", accept_err);
      continue;
    }
    int on = 1;
    if (::setsockopt(conn, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      debug_trace("Error %d during setsockopt\n", errno);
    debug_trace("Verify Console/GUI parameters\n");
    std::string password = settings_read(
        [](const GlobalSettings& s) { return std::string(s.QUILO_ConsolePassword, strnlen(s.QUILO_ConsolePassword, 12)); });
    // One deadline for the whole exchange: a peer that drips bytes holds the link no longer.
    int hs = console_handshake(conn, kServiceSide, kConsoleProtocolVersion, password,
                               kHandshakeSeconds);
    if (hs != kHandshakeOk) {
      debug_trace("console handshake refused (%d)\n", hs);
      connection.reset();
      if (hs == kHandshakeBadPassword || hs == kHandshakeBadVersion)
        pause_while_running(kRefusedPauseMs);
      continue;
    }
    listener.reset();  // one console at a time: nobody else can connect during a session
    debug_trace("Version check OK\n");
    // Whatever was queued for an earlier console is stale.
    while (queue_take(kConsoleQueue)) {
    }
    g_delivered.reset();
    g_connection.store(conn);
    g_session_number.fetch_add(1);
    g_session.store(true);
    int last = 1;
    bool stalled = false;
    while (service_running(kSlotConsole) && (last > 0 || last == kFrameTimeout)) {
      WaitSource session_sources[2] = {WaitSource::of(*wake), WaitSource::readable(conn)};
      int ready = wait_any(session_sources, -1);
      if (ready == 0) {
        if (!deliver_queue(conn)) {
          stalled = true;
          break;
        }
        continue;
      }
      if (ready != 1) break;
      last = receive_frame(conn, buffer.data(), buffer.size(), 10);
      if (last <= 0) {
        debug_trace("rcvd error %d/%d in console\n", last, errno);
        continue;
      }
      log_line(kLogDetail, "received %d bytes from console", last);
      ByteReader frame(buffer.data(), static_cast<size_t>(last));
      if (auto code = frame.u32le_at(0))
        console_dispatch(conn, *code, buffer.data() + 4, static_cast<size_t>(last - 4));
      if (!deliver_queue(conn)) {
        stalled = true;
        break;
      }
    }
    if (!stalled && !deliver_queue(conn)) stalled = true;
    // A direct reply that the console did not take shut the connection down for writing, which
    // ended the session as a close would: only this side's shutdown makes a send fail with EPIPE.
    if (!stalled && ::send(conn, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE)
      stalled = true;
    g_session.store(false);
    g_connection.store(-1);
    g_delivered.set();  // release a sender still waiting for this session
    connection.reset();
    while (queue_take(kConsoleQueue)) {
    }
    if (stalled)
      log_line(kLogNotable, "Console Warn: the console read nothing for %d s; its session is dropped",
               kFrameSendTimeoutMs / 1000);
    debug_trace("end of GUI session\n");
  }
  listener.reset();
  g_session.store(false);
  queue_close(kConsoleQueue);
  unpublish_port();
  debug_trace("Thread Inf: *** End of console thread\n");
  g_console_ended.store(true);
}

}  // namespace quilo
