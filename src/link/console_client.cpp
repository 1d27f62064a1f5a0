/*
 * Opens the console's connection to the service over loopback and keeps what the service reports
 * at start-up. connect_service finds a port, connects and runs the password handshake. It then
 * asks in turn for the global settings, the DHCP settings and the running-services mask, each
 * within a fixed timeout. handle files each received message into the matching member and appends
 * any other message to the start-up list in arrival order. After a true return the caller uses
 * send and receive on the same socket, and close or the destructor releases it.
 */
#include "link/console_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/port_discovery.h"
#include "link/tcp4u_exchg.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/profile.h"
#include "platform/system_error.h"

namespace quilo {

// A missing or empty field gives the built-in default, and a longer value is cut to its first 11
// characters.
std::string console_password_from(const std::string& settings_file) {
  auto v = profile_read(settings_file, "QUILO", "QUILO_ConsolePassword");
  if (!v || v->empty()) return "dorma8107";
  return v->substr(0, 11);  // the field holds 11 characters
}

ConsoleClient::~ConsoleClient() { close(); }

// Can be called any number of times; the descriptor is reset to -1, which send and receive check
// first.
void ConsoleClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ConsoleClient::connect_service(const std::string& settings_file, const std::string& password,
                                    int port_override) {
  // Port order is a positive override, then the services database, then the port file published
  // for settings_file, then QUILO_CONSOLE_PORT, then kDefaultConsolePort. Each step runs only
  // while no positive port has been found, so a non-numeric variable gives 0 and falls through.
  int port = port_override;
  if (port <= 0) port = service_database_port("quilo32", "tcp");
  if (port <= 0) port = published_console_port(settings_file);
  if (const char* env = std::getenv("QUILO_CONSOLE_PORT"); port <= 0 && env && *env)
    port = std::atoi(env);
  if (port <= 0) port = kDefaultConsolePort;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket or connect puts its errno into the message, and the descriptor is closed so
  // fd() reads -1.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    char text[512];
    std::snprintf(text, sizeof text, "Can't connect to the service\nError %d (%s)", err,
                  system_error_text(err));
    error_ = text;
    close();
    return false;
  }
  debug_trace("connected to console\n");
  // The handshake gets 10 s. Any result other than kHandshakeOk ends the session; only a bad
  // password gets its own text, and every other failure is reported as a version mismatch.
  int hs = console_handshake(fd_, kConsoleSide, kConsoleProtocolVersion, password, 10);
  if (hs != kHandshakeOk) {
    error_ = hs == kHandshakeBadPassword ? "Bad Password" : "Console version does not match service's";
    close();
    return false;
  }
  debug_trace("GUI Version check OK\n");
  // Start-up exchange: one message, then the global settings, the DHCP settings and the
  // running services, each answer received within 10 s.
  ConsoleMessage m;
  // A session opened long after start-up finds nothing waiting: take what is there without
  // holding the user up for the full 10 s.
  pollfd p{fd_, POLLIN, 0};
  // Waits up to 300 ms for an unsolicited first message. If one is ready, it is read with the
  // usual 10 s limit and filed by handle.
  if (::poll(&p, 1, 300) > 0 && receive(&m, 10) > 0) handle(m);
  const uint32_t requests[] = {kCmdGetGlobalSettings, kCmdGetDhcpSettings, kCmdGetRunningServices};
  const uint32_t answers[] = {kMsgGlobalSettings, kMsgDhcpSettings, kMsgRunningServices};
  // Requests go one at a time, and each answer is awaited before the next request. Messages of
  // other codes that arrive meanwhile are filed by handle, which puts them in the start-up list.
  for (int i = 0; i < 3; ++i) {
    if (!send(requests[i])) {
      error_ = "Quilo has been disconnected from the service\nThis session will terminate";
      close();
      return false;
    }
    if (!receive_until(answers[i], &m, 10, [this](const ConsoleMessage& other) { handle(other); })) {
      error_ = "Quilo has been disconnected from the service\nThis session will terminate";
      close();
      return false;
    }
    handle(m);
  }
  // The services may still be starting: wait for a non-zero mask, at most 150 x 20 ms.
  for (int i = 0; i < 150 && running_ == 0; ++i) {
    while (receive(&m, -1) > 0) handle(m);
    // receive with -1 reads only what is already waiting, so each round drains the socket before
    // sleeping. The loop gives up after about 3 s, and true is returned even when the mask is
    // still 0.
    if (running_) break;
    sleep_ms(20);
  }
  return true;
}

bool ConsoleClient::send(uint32_t code, const void* payload, size_t length) {
  static const uint8_t kNul = 0;
  if (fd_ < 0) return false;
  // An empty payload is sent as a single NUL byte, so no frame carries only a code.
  if (!payload || length == 0) return send_frame(fd_, code, &kNul, 1);
  return send_frame(fd_, code, payload, length);
}

int ConsoleClient::receive(ConsoleMessage* msg, int timeout_s) {
  if (fd_ < 0) return kFrameSocketError;
  std::vector<uint8_t> buf(kConsoleReceiveBuffer);
  int r = receive_frame(fd_, buf.data(), buf.size(), timeout_s);
  // Timeouts, errors and empty frames are returned as they are and leave msg untouched.
  if (r <= 0) return r;
  if (r < 4) {  // too short to carry a code: ignored
    msg->code = 0;
    msg->payload.clear();
    return r;
  }
  // The code is the first four bytes, least significant first, matching send_frame; the rest is
  // the payload. A frame longer than the buffer arrives cut to the buffer's size, with the
  // remainder already dropped by receive_frame.
  msg->code = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
  msg->payload.assign(buf.begin() + 4, buf.begin() + r);
  return r;
}

bool ConsoleClient::receive_until(uint32_t code, ConsoleMessage* msg, int timeout_s,
                                  const std::function<void(const ConsoleMessage&)>& on_other) {
  // timeout_s must be above 0 to wait at all: with 0 the deadline has already passed and false is
  // returned at once.
  uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
  for (;;) {
    uint64_t now = monotonic_ms();
    if (now >= deadline) return false;
    // Rounds the time left up to whole seconds for receive, so 1500 ms left asks for 2 s. The last
    // wait can therefore run up to a second past the deadline before the check above ends the
    // loop.
    int left = static_cast<int>((deadline - now + 999) / 1000);
    int r = receive(msg, left);
    // Timeouts are retried until the deadline. Any other result of 0 or below, such as a closed
    // link, ends the wait with false.
    if (r <= 0 && r != kFrameTimeout) return false;
    if (r == kFrameTimeout) continue;
    if (msg->code == code) return true;
    if (on_other) on_other(*msg);
  }
}

void ConsoleClient::handle(const ConsoleMessage& m) {
  switch (m.code) {
    case kMsgGlobalSettings:
      // The settings record is copied only when the payload has exactly its size; otherwise the
      // old copy stays. The mask is taken from the first four payload bytes in host byte order.
      if (m.payload.size() == sizeof settings_) std::memcpy(&settings_, m.payload.data(), sizeof settings_);
      break;
    case kMsgDhcpSettings:
      dhcp_settings_ = m.payload;
      break;
    case kMsgRunningServices:
      if (m.payload.size() >= 4) std::memcpy(&running_, m.payload.data(), 4);
      break;
    default:
      startup_.push_back(m);
      break;
  }
}

}  // namespace quilo
