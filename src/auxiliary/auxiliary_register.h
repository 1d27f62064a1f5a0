// Registers the DNS, SNTP and SYSLOG service threads with the launcher.
#pragma once

namespace quilo {

void auxiliary_register();

}  // namespace quilo
