/*
 * Runs the SNTP service. For each datagram it takes one clock reading, lets sntp_build_reply
 * decide on and fill the reply, and sends it back to the sender. It then logs the client and sends
 * its address to the console list. The reference identifier is taken from the host's addresses
 * once, when the thread starts.
 */
#include "auxiliary/sntp_thread.h"

#include <cerrno>
#include <ctime>

#include "auxiliary/auxiliary_wait.h"
#include "auxiliary/sntp_reply.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/udp_socket.h"

namespace quilo {

static NtpTimestamp clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated to whole milliseconds, 0 to 999.
  return sntp_timestamp(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

void sntp_thread() {
  const int sock = service_socket(kSlotSntp);
  SntpServer server;
  const auto own = host_own_addresses();
  server.reference_id = sntp_reference_id(own);

  uint8_t buffer[1024];
  std::array<uint8_t, kSntpPacketSize> reply{};
  while (service_running(kSlotSntp)) {
    Received r = receive_datagram(sock, buffer, sizeof buffer, kAuxiliaryWaitMs);
    if (!service_running(kSlotSntp)) break;
    // Timeouts, errors and oversized datagrams are all skipped silently here.
    if (r.status != ReceiveStatus::kDatagram) continue;
    if (!sntp_build_reply(server, buffer, r.length, clock_now(), reply)) continue;
    const std::string client = ipv4_text(r.from.sin_addr.s_addr);
    if (send_datagram(sock, reply.data(), reply.size(), r.from) < 0) {
      // errno is saved at once, before logging and text conversion can change it.
      const int err = errno;
      log_line(kLogNotable, "SNTP Srv Err: sendto error %d: %s", err, system_error_text(err));
      continue;
    }
    log_line(kLogNotable, "SNTP Srv Inf: Client %s request", client.c_str());
    char text[16] = {};  // NUL-padded, as the console's list reads it
    ipv4_text(r.from.sin_addr.s_addr, text);
    console_send(kMsgSntpEntry, text, sizeof text, true);
  }
  debug_trace("Thread Inf: SNTP thread ends here\n");
}

}  // namespace quilo
