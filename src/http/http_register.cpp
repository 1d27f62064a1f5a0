// The HTTP service as the core sees it: its slot and the message it sends to the console.
#include "core/service_registry.h"
#include "records/console_messages.h"
#include "http/http_register.h"

namespace quilo {

void http_register() {
  register_service({.slot = kSlotHttp, .routine = httpd_thread, .start_rank = 70, .stop_rank = 40});
  register_console_message(kMsgHttpEntry, "HTTP request");
}

}  // namespace quilo
