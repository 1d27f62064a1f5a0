// Where each service tells the core what it brings: the thread of each slot it runs, how that
// slot's socket is configured, when it starts and stops among the others and which services it
// needs, the console commands it answers (its stop command among them), the console messages it
// sends, and the checks it makes on freshly loaded settings. A service calls these from its own
// <name>_register() in its folder; the build calls every linked service's function at start-up
// (src/app), so the core lists no service by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "records/global_settings.h"
#include "core/start_threads.h"

namespace quilo {

// How a slot's UDP socket is bound, read from the settings when the slot starts.
struct SlotSocketSettings {
  int port = 0;              // the configured port (the slot's default when 0 is not meant)
  std::string bind_address;  // dotted address, or empty for all interfaces
  bool reuse_address = false;  // SO_REUSEADDR (the TFTP "udpport" option shares the port)
  // A configured address is served as "any address on that address's interface", for
  // services whose clients broadcast before they have an address.
  bool bind_to_interface = false;
};
using SlotSocketConfig = void (*)(const GlobalSettings& settings, SlotSocketSettings* out);

struct ServiceRegistration {
  int slot = -1;                  // one of ServiceIndex
  ServiceRoutine routine = nullptr;
  SlotSocketConfig socket_config = nullptr;  // nullptr: the slot's default port, all interfaces
  // Lower ranks start (or stop) first. The file services start before the boot services that
  // hand out their paths; the BINL add-on stops first, so no client is sent to a service gone.
  int start_rank = 1000;
  int stop_rank = 1000;
  // Service bits of which at least one must be enabled too for this slot to start (0: none).
  uint32_t needs_any = 0;
};
void register_service(const ServiceRegistration& registration);

// One command from the console, as its handler sees it. reply() answers on the console
// connection at once (the Console thread is the caller).
struct ConsoleCommand {
  int fd = -1;
  uint32_t code = 0;
  std::span<const uint8_t> payload;
  void reply(uint32_t message_code, const void* bytes, size_t length) const;
};
using ConsoleCommandHandler = void (*)(const ConsoleCommand& command);
// A later registration of the same code replaces the earlier one. A request for a record that no
// linked service answers gets that record empty (records/console_messages.h lists them).
void register_console_command(uint32_t code, ConsoleCommandHandler handler);
// Stops one slot's thread and leaves the others running: what a service's own stop command
// does (console commands 201 and 202).
void stop_slot(int slot, const char* trace);
// The messages a service sends, by name, for the link's traces.
void register_console_message(uint32_t code, const char* name);
// A check run on the global settings once they are loaded, before any service starts (a
// service empties a setting it cannot use, say).
using SettingsCheck = void (*)(GlobalSettings& settings);
void register_settings_check(SettingsCheck check);

// What the core reads back.
ServiceRoutine registered_routine(int slot);
// The worker slots (every slot but the core's own housekeeping ones) in the order they start or
// stop: registered slots by rank, then those no linked service registered, by slot number (so
// that enabling one still says it is not in this build).
std::vector<int> worker_start_order();
std::vector<int> worker_stop_order();
uint32_t registered_needs(int slot);
SlotSocketConfig registered_socket_config(int slot);
ConsoleCommandHandler registered_console_command(uint32_t code);
const char* registered_console_message(uint32_t code);  // nullptr when unknown
void run_settings_checks(GlobalSettings& settings);

}  // namespace quilo
