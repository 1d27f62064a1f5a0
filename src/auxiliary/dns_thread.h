// The DNS service thread (slot "DNS", UDP port 53).
#pragma once

namespace quilo {

void dns_thread();

}  // namespace quilo
