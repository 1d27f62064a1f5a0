// The DNS, SNTP and SYSLOG threads wait for a datagram at most this long, so that each looks at
// its running flag even when the launcher's "wake up" datagram is lost.
#pragma once

namespace quilo {

inline constexpr int kAuxiliaryWaitMs = 500;

}  // namespace quilo
