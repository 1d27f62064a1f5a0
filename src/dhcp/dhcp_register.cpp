#include "dhcp/dhcp_register.h"

#include "core/start_threads.h"
#include "core/to_console.h"
#include "dhcp/dhcp_service.h"

namespace quilo {

void dhcp_register() {
  register_service_routine(kSlotDhcp, &dhcp::dhcp_thread);
  register_service_routine(kSlotPdhcp, &dhcp::pdhcp_thread);
  ConsoleHooks& h = console_hooks();
  h.get_dhcp_settings = &dhcp::console_get_dhcp_settings;
  h.store_dhcp_settings = &dhcp::console_store_dhcp_settings;
  h.delete_lease = &dhcp::console_delete_lease;
}

}  // namespace quilo
