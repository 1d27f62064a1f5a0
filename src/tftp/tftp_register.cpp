#include "tftp/tftp_register.h"

#include "core/start_threads.h"
#include "core/startup.h"
#include "core/to_console.h"
#include "tftp/error_simulator.h"
#include "tftp/tftp_service.h"

namespace quilo {

namespace {
bool parse_rule(const char* rule) { return tftp::error_simulator_parse(rule, nullptr) == 1; }
}  // namespace

void tftp_register() {
  register_service_routine(kSlotTftp, tftp::tftp_service_thread);
  console_hooks().cancel_transfer = tftp::cancel_transfer;
  register_error_simulator_parser(parse_rule);
}

}  // namespace quilo
