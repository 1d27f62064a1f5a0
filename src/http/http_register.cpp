// The HTTP service as the core sees it: its slot and the message it sends to the console.
#include "core/service_registry.h"
#include "link/console_messages.h"
#include "http/http_register.h"

namespace quilo {

void http_register() {
  register_service({kSlotHttp, httpd_thread});
  register_console_message(kMsgHttpEntry, "HTTP request");
}

}  // namespace quilo
