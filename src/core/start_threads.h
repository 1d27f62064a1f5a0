// The service launcher: thirteen service slots, their sockets, wake events and threads,
// start, suspend and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "records/service_slots.h"
#include "platform/event.h"

namespace quilo {

// Run-time state of a slot, as a service thread sees it.
bool service_running(int slot);   // the running flag
int service_socket(int slot);     // the bound UDP socket, or -1
Event* service_wake_event(int slot);  // the wake event, or nullptr
void set_service_running(int slot, bool on);

struct SlotSocketSettings;
// Creates and binds a slot's socket as its service configured it; reports bind failures as
// error boxes. Returns -1 on failure.
int bind_service_socket(const char* slot_name, int socket_kind, const char* database_name,
                        int default_port, const SlotSocketSettings& settings);
// Sends "wake up" to a service's own port. Returns whether anything was sent.
bool wake_service(const char* database_name, int socket_kind, int port, int default_port,
                  const char* bind_address);
int start_service(int slot);
void start_services(bool first_start);
void stop_services(bool suspend);
void signal_service(int slot);
uint32_t running_services_mask();
void close_service_handles(int slot);

// The port a slot's socket binds: the services database's port for the name when the
// configured port equals the default, else the configured port.
int effective_service_port(const char* database_name, const char* protocol, int port,
                           int default_port);

// Texts of the bind error reports.
std::string bind_error_text(int err, const char* slot_name, const char* bind_address);

}  // namespace quilo
