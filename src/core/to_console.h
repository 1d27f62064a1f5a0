// The service side of the console link: the Console thread, console_send and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/console_messages.h"

namespace quilo {

// Hands a message to the console. Without wait: queued (queue 2) and the Console thread woken;
// returns 1 when there is a session, 0 otherwise (dropped). With wait: delivered in order
// after everything queued before it; returns once the Console thread has sent it.
int console_send(uint32_t code, const void* bytes, size_t length, bool wait);

// True while a console session is established.
bool console_session_active();
// True once the Console thread has ended (after a full stop): log lines are dropped from then on.
bool console_thread_ended();

// Console thread routine (slot "Console").
void console_thread();

// Hooks through which the dispatcher reaches services that live in other subsystems.
// A service registers its hook when it is linked into the program; an absent hook makes the
// command do nothing (or answer with an empty record where an answer is due).
struct ConsoleHooks {
  // 200: cancel a TFTP transfer by number.
  void (*cancel_transfer)(uint32_t transfer_number) = nullptr;
  // 206: fill the 17704-byte DHCP settings record.
  void (*get_dhcp_settings)(uint8_t* record) = nullptr;
  // 208: store a new DHCP settings record (length is what arrived).
  void (*store_dhcp_settings)(const uint8_t* record, size_t length) = nullptr;
  // 213: delete one lease by its key.
  void (*delete_lease)(uint32_t key) = nullptr;
};
ConsoleHooks& console_hooks();

// The console port in use (published when the system chose it).
uint16_t console_listen_port();
// The file through which a separate process learns the port: <runtime dir>/quilo-<id>.port,
// where <id> names the settings file.
std::string console_port_file(const std::string& settings_file);
// Short stable identifier of a settings file path (hex), used for per-settings-file names.
std::string settings_file_id(const std::string& settings_file);

// Handles one received command (code + payload) on the connection fd: direct replies are sent
// on fd. Exposed for tests.
void console_dispatch(int fd, uint32_t code, const uint8_t* payload, size_t length);

}  // namespace quilo
