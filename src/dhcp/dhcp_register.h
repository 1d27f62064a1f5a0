// Registers the DHCP and proxyDHCP threads and the console hooks of the DHCP server.
#pragma once

namespace quilo {
void dhcp_register();
}  // namespace quilo
