// The FTP service as the core sees it: its slot and the message it sends to the console.
#include "core/service_registry.h"
#include "ftp/ftpd_thread.h"
#include "link/console_messages.h"

namespace quilo {

void ftp_register() {
  register_service({kSlotFtp, ftpd_thread});
  register_console_message(kMsgFtpEntry, "FTP session entry");
}

}  // namespace quilo
