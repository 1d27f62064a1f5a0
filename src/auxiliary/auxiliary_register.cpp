#include "auxiliary/auxiliary_register.h"

#include "auxiliary/dns_thread.h"
#include "auxiliary/sntp_thread.h"
#include "auxiliary/syslog_thread.h"
#include "core/start_threads.h"

namespace quilo {

void auxiliary_register() {
  register_service_routine(kSlotDns, dns_thread);
  register_service_routine(kSlotSntp, sntp_thread);
  register_service_routine(kSlotSyslog, syslog_thread);
}

}  // namespace quilo
