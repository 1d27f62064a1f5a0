#pragma once

namespace quilo {
// Calls the registration of every service linked into this build (generated at configure time).
void register_linked_services();
}  // namespace quilo
