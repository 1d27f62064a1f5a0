// The commands the core itself answers on the console link: start, suspend and stop, the
// settings records, the working directory and its listing, the running services and the
// interface list. Commands that belong to a service are registered by that service
// (core/service_registry.h) and take precedence.
#pragma once

#include "core/service_registry.h"

namespace quilo {

// The core's handler of code, or nullptr.
ConsoleCommandHandler core_console_command(uint32_t code);

}  // namespace quilo
