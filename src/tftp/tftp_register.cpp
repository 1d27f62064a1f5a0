// The TFTP service as the core sees it: its slot, its console commands and messages, and the
// check of its error-simulator rule at start-up.
#include "core/log_channel.h"
#include "core/service_registry.h"
#include "records/console_messages.h"
#include "tftp/error_simulator.h"
#include "tftp/tftp_service.h"
#include "platform/bytes.h"

namespace quilo {
namespace {

void socket_config(const GlobalSettings& s, SlotSocketSettings* out) {
  out->port = s.TFTP_Port;
  out->bind_address = field_text(s.TFTP_LocalIP);
  // The "udpport" option answers from the service's own port: other sockets share it.
  out->reuse_address = s.TFTP_SupportForPortOption == 1;
}

void stop_tftp(const ConsoleCommand&) { stop_slot(kSlotTftp, "terminating TFTP service\n"); }

void cancel_transfer(const ConsoleCommand& c) {
  const auto number = ByteReader(c.payload).u32le_at(0);
  if (!number) return;
  log_line(kLogNotable, "transfer %d must be killed", static_cast<int>(*number));
  tftp::cancel_transfer(*number);
}

// An invalid rule is emptied, so the simulator never runs on a rule it cannot read.
void check_error_simulator(GlobalSettings& s) {
  if (s.TFTP_ErrorSimulator[0] && tftp::error_simulator_parse(s.TFTP_ErrorSimulator, nullptr) != 1)
    s.TFTP_ErrorSimulator[0] = '\0';
}

}  // namespace

void tftp_register() {
  register_service({.slot = kSlotTftp, .routine = tftp::tftp_service_thread,
                    .socket_config = socket_config, .start_rank = 50, .stop_rank = 20});
  register_console_command(kCmdStopTftp, stop_tftp);
  register_console_command(kCmdCancelTransfer, cancel_transfer);
  register_console_message(kMsgTransferStart, "TFTP transfer start");
  register_console_message(kMsgTransferEnd, "TFTP transfer end");
  register_console_message(kMsgTransferStats, "TFTP transfer statistics");
  register_settings_check(check_error_simulator);
}

}  // namespace quilo
