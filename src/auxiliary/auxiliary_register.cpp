// The DNS, SNTP and SYSLOG services as the core sees them: their slots and the messages they
// send to the console.
#include "auxiliary/dns_thread.h"
#include "auxiliary/sntp_thread.h"
#include "auxiliary/syslog_thread.h"
#include "core/service_registry.h"
#include "link/console_messages.h"

namespace quilo {
namespace {

void dns_socket(const GlobalSettings& s, SlotSocketSettings* out) { out->bind_address = field_text(s.DNS_LocalIP); }
void sntp_socket(const GlobalSettings& s, SlotSocketSettings* out) { out->bind_address = field_text(s.SNTP_LocalIP); }
void syslog_socket(const GlobalSettings& s, SlotSocketSettings* out) {
  out->bind_address = field_text(s.SYS_LOGLocalIP);
}

}  // namespace

void auxiliary_register() {
  register_service({kSlotDns, dns_thread, dns_socket});
  register_service({kSlotSntp, sntp_thread, sntp_socket});
  register_service({kSlotSyslog, syslog_thread, syslog_socket});
  register_console_message(kMsgDnsEntry, "DNS entry");
  register_console_message(kMsgSntpEntry, "SNTP entry");
  register_console_message(kMsgSyslog, "SYSLOG line");
}

}  // namespace quilo
