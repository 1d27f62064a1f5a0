// The FTP service as the core sees it: its slot and the message it sends to the console.
#include "core/service_registry.h"
#include "ftp/ftpd_thread.h"
#include "records/console_messages.h"

namespace quilo {

void ftp_register() {
  register_service({.slot = kSlotFtp, .routine = ftpd_thread, .start_rank = 60, .stop_rank = 30});
  register_console_message(kMsgFtpEntry, "FTP session entry");
}

}  // namespace quilo
