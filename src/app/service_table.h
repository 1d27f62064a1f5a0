#pragma once

namespace quilo {
// Registers the thread routines and console hooks of every service linked into this build.
void register_linked_services();
}  // namespace quilo
