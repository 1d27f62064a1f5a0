#include "auxiliary/dns_thread.h"

#include <cerrno>
#include <vector>

#include "auxiliary/auxiliary_wait.h"
#include "auxiliary/dns_address.h"
#include "auxiliary/dns_notice.h"
#include "auxiliary/dns_question.h"
#include "auxiliary/dns_reply.h"
#include "auxiliary/dns_resolve.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/udp_socket.h"

namespace quilo {

static void socket_failure(int err) {
  debug_trace("DNS  Err: %d during socket operation", err);
  // The pause keeps a socket error that repeats on every receive from spinning the thread.
  sleep_ms(100);
}

static void answer(int sock, const uint8_t* query, size_t length, const sockaddr_in& from) {
  if (!dns_is_simple_query(query, length)) {
    log_line(kLogMinor, "DNS  Warn: Complex request ignored");
    return;
  }
  DnsQuestion q;
  if (!dns_parse_question(query, length, q) || !dns_question_accepted(q)) return;
  std::vector<uint32_t> results;
  if (!dns_resolve_ipv4(q.name, results)) return;
  // Interfaces that are up, loopback included, as the system lists them.
  std::vector<InterfaceAddress> interfaces;
  // Only interfaces marked up take part in the subnet choice.
  for (const auto& itf : interface_addresses(true)) {
    if (itf.up) interfaces.push_back(itf);
  }
  const auto choice = dns_choose_address(results, interfaces, from.sin_addr.s_addr);
  if (!choice) return;

  DnsReply reply = dns_build_reply(query, length, *choice);
  // Resolving may take a while; a stopped service no longer owns its socket.
  if (!service_running(kSlotDns)) return;
  if (reply.answered) {
    log_line(kLogFailure, "DNS  Inf: Answered [%s] = [%s]", q.name.c_str(), ipv4_text(*choice).c_str());
    const auto notice = dns_notice_record(q.name, *choice);
    console_send(kMsgDnsEntry, notice.data(), notice.size(), false);
  }
  // The reply echoes the query bytes and goes to the sender's address and port as recvfrom
  // reported them.
  const long sent = send_datagram(sock, reply.bytes.data(), reply.bytes.size(), from);
  if (sent < 0) {
    socket_failure(errno);
    return;
  }
  debug_trace("DNS  Inf: sent %d of %d bytes", static_cast<int>(reply.bytes.size()),
              static_cast<int>(sent));
}

void dns_thread() {
  const int sock = service_socket(kSlotDns);
  uint8_t buffer[kDnsMaxMessage];
  while (service_running(kSlotDns)) {
    Received r = receive_datagram(sock, buffer, sizeof buffer, kAuxiliaryWaitMs);
    // A stop during the wait ends the loop before the datagram is handled.
    if (!service_running(kSlotDns)) break;
    switch (r.status) {
      case ReceiveStatus::kNothing:
        break;
      // A datagram over 1024 bytes is dropped like an error and also triggers the 100 ms pause.
      case ReceiveStatus::kTooLarge:
      case ReceiveStatus::kError:
        socket_failure(r.error);
        break;
      case ReceiveStatus::kDatagram:
        answer(sock, buffer, r.length, r.from);
        break;
    }
  }
  debug_trace("Thread Inf: DNS thread ends here\n");
}

}  // namespace quilo
