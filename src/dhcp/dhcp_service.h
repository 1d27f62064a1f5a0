// The DHCP and proxyDHCP service threads and the console's entry points into the DHCP server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "records/dhcp_settings_record.h"

namespace quilo::dhcp {

void dhcp_thread();
void pdhcp_thread();

// Console hooks (messages 206, 208, 213).
void console_get_dhcp_settings(uint8_t* record);
void console_store_dhcp_settings(const uint8_t* record, size_t length);
void console_delete_lease(uint32_t key);

// Runs f over the boot-file and option-67 tables under the server's lock (the BINL run's
// refresh, through meet/binl_meeting).
void update_boot_tables(
    const std::function<void(BootFileEntry* boot_files, BootFileEntry* option67)>& f);

}  // namespace quilo::dhcp
