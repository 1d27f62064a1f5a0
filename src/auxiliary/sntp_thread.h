// The SNTP service thread (slot "SNTP", UDP port 123).
#pragma once

namespace quilo {

void sntp_thread();

}  // namespace quilo
