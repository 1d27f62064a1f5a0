// Registers the TFTP service with the launcher and the console.
#pragma once

namespace quilo {
void tftp_register();
}  // namespace quilo
