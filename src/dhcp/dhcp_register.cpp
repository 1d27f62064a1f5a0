// The DHCP and proxyDHCP services as the core sees them: their slots, the console commands of
// the DHCP settings record and the lease list, and the messages they send.
#include "core/log_channel.h"
#include "core/service_registry.h"
#include "records/console_messages.h"
#include "dhcp/dhcp_service.h"
#include "meet/binl_meeting.h"
#include "platform/bytes.h"

#include <vector>

namespace quilo {
namespace {

// Clients broadcast before they have an address: a configured address means "its interface".
void socket_config(const GlobalSettings& s, SlotSocketSettings* out) {
  out->bind_address = field_text(s.DHCP_LocalIP);
  out->bind_to_interface = true;
}

void stop_dhcp(const ConsoleCommand&) { stop_slot(kSlotDhcp, "terminating DHCP service\n"); }

void send_settings(const ConsoleCommand& c) {
  debug_trace("sending DHCP settings\n");
  std::vector<uint8_t> record(kDhcpSettingsRecordSize, 0);
  dhcp::console_get_dhcp_settings(record.data());
  c.reply(kMsgDhcpSettings, record.data(), record.size());
}

void store_settings(const ConsoleCommand& c) {
  debug_trace("storing new DHCP settings\n");
  dhcp::console_store_dhcp_settings(c.payload.data(), c.payload.size());
}

void delete_lease(const ConsoleCommand& c) {
  const auto key = ByteReader(c.payload).u32le_at(0);
  if (!key) return;
  debug_trace("deleting DHCP entry %X\n", *key);
  dhcp::console_delete_lease(*key);
}

}  // namespace

void dhcp_register() {
  register_service({.slot = kSlotDhcp, .routine = &dhcp::dhcp_thread,
                    .socket_config = socket_config, .start_rank = 20, .stop_rank = 70});
  register_service({.slot = kSlotPdhcp, .routine = &dhcp::pdhcp_thread,
                    .socket_config = socket_config, .start_rank = 30, .stop_rank = 60});
  register_console_command(kCmdStopDhcp, stop_dhcp);
  register_console_command(kCmdGetDhcpSettings, send_settings);
  register_console_command(kCmdStoreDhcpSettings, store_settings);
  register_console_command(kCmdDeleteLease, delete_lease);
  register_console_message(kMsgLeaseList, "DHCP lease list");
  register_console_message(kMsgDhcpSettings, "DHCP settings");
  register_console_message(kMsgPxeBoot, "PXE boot");
  binl_meeting().update_boot_tables.store(dhcp::update_boot_tables);
}

}  // namespace quilo
