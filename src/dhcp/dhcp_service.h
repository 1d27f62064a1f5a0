// The DHCP and proxyDHCP service threads and the console's entry points into the DHCP server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilo::dhcp {

void dhcp_thread();
void pdhcp_thread();

// Console hooks (messages 206, 208, 213).
void console_get_dhcp_settings(uint8_t* record);
void console_store_dhcp_settings(const uint8_t* record, size_t length);
void console_delete_lease(uint32_t key);

}  // namespace quilo::dhcp
