// The DNS, SNTP and SYSLOG services as the core sees them: their slots and the messages they
// send to the console.
#include "auxiliary/dns_thread.h"
#include "auxiliary/sntp_thread.h"
#include "auxiliary/syslog_thread.h"
#include "core/service_registry.h"
#include "records/console_messages.h"

namespace quilo {
namespace {

// Each socket_config hook takes only the service's local bind address from the global settings and
// copies that text into the slot's socket settings.
void dns_socket(const GlobalSettings& s, SlotSocketSettings* out) { out->bind_address = field_text(s.DNS_LocalIP); }
void sntp_socket(const GlobalSettings& s, SlotSocketSettings* out) { out->bind_address = field_text(s.SNTP_LocalIP); }
void syslog_socket(const GlobalSettings& s, SlotSocketSettings* out) {
  out->bind_address = field_text(s.SYS_LOGLocalIP);
}

}  // namespace

// Called from register_linked_services. Each service gets equal start and stop ranks (DNS 90, SNTP
// 80, SYSLOG 100); the registry decides what the ranks mean. The message names label the console
// records that these threads later send.
void auxiliary_register() {
  register_service({.slot = kSlotDns, .routine = dns_thread, .socket_config = dns_socket,
                    .start_rank = 90, .stop_rank = 90});
  register_service({.slot = kSlotSntp, .routine = sntp_thread, .socket_config = sntp_socket,
                    .start_rank = 80, .stop_rank = 80});
  register_service({.slot = kSlotSyslog, .routine = syslog_thread, .socket_config = syslog_socket,
                    .start_rank = 100, .stop_rank = 100});
  register_console_message(kMsgDnsEntry, "DNS entry");
  register_console_message(kMsgSntpEntry, "SNTP entry");
  register_console_message(kMsgSyslog, "SYSLOG line");
}

}  // namespace quilo
