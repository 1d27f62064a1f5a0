// The console side of the console link, used by quiloctl and the GUI: connect, prove the
// password, pull both settings records and the running-services mask, then exchange messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/console_messages.h"
#include "records/global_settings.h"

namespace quilo {

struct ConsoleMessage {
  uint32_t code = 0;
  std::vector<uint8_t> payload;
};

class ConsoleClient {
 public:
  ConsoleClient() = default;
  ~ConsoleClient();
  ConsoleClient(const ConsoleClient&) = delete;
  ConsoleClient& operator=(const ConsoleClient&) = delete;

  // Connects to 127.0.0.1: the "quilo32" service port when the services database has one,
  // else the port published for settings_file, else 1994 (port_override > 0 wins). Runs the
  // handshake and the start-up exchange. On failure returns false and error() holds the text
  // the user is shown: "Can't connect to the service\nError %d (%s)", "Bad Password" or
  // "Console version does not match service's".
  bool connect_service(const std::string& settings_file, const std::string& password,
                       int port_override = 0);
  const std::string& error() const { return error_; }

  // Sends a command (a command without payload carries one NUL byte).
  bool send(uint32_t code, const void* payload = nullptr, size_t length = 0);
  // Receives one message. timeout_s: 0 = no limit, -1 = do not wait. Returns the frame result
  // (> 0 on success) and fills msg.
  int receive(ConsoleMessage* msg, int timeout_s);
  // Receives until a message with code arrives (others go to on_other), within timeout_s.
  bool receive_until(uint32_t code, ConsoleMessage* msg, int timeout_s,
                     const std::function<void(const ConsoleMessage&)>& on_other = {});

  // What the start-up exchange learnt.
  const GlobalSettings& global_settings() const { return settings_; }
  const std::vector<uint8_t>& dhcp_settings() const { return dhcp_settings_; }
  uint32_t running_services() const { return running_; }
  const std::vector<ConsoleMessage>& startup_messages() const { return startup_; }

  int fd() const { return fd_; }
  void close();

 private:
  void handle(const ConsoleMessage& m);
  int fd_ = -1;
  std::string error_;
  GlobalSettings settings_{};
  std::vector<uint8_t> dhcp_settings_;
  uint32_t running_ = 0;
  std::vector<ConsoleMessage> startup_;
};

// Reads QUILO_ConsolePassword from a settings file; the default when absent or empty.
std::string console_password_from(const std::string& settings_file);

}  // namespace quilo
