// The DHCP server's view of the host's network: interface choice, own hardware addresses,
// the ping probe (ICMP echo and ARP through the kernel's neighbour table), receiving a request
// and sending an answer out of one chosen interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dhcp/mac_filter_list.h"
#include "platform/udp_socket.h"

namespace quilo::dhcp {

// The local interface address for address: the only interface, else the first whose subnet
// holds address; when none, 0 in strict mode, else the first interface. Network order.
uint32_t choose_interface(uint32_t address, bool strict);

// Hardware addresses of this host's adapters.
std::vector<Mac6> own_macs();

enum class EchoResult { kReply, kTimeout, kUnreachable, kTimeExceeded, kAccessDenied, kError };
// One ICMP echo request and the wait for an answer.
EchoResult icmp_echo(uint32_t address, int timeout_ms, int* rtt_ms = nullptr);

// Asks the kernel to resolve address on the link and returns the answering MAC, if any
// (waits up to wait_ms).
std::optional<Mac6> arp_resolve(uint32_t address, int wait_ms);

// The probe before offering: an ARP request, then up to three echo probes of 500 ms.
// True when the address stayed silent.
bool address_is_silent(uint32_t address);

// Receives one datagram into buf, zeroed first (the handlers read bytes past the datagram as
// zeros), waiting up to timeout_ms. A datagram larger than buf is handled as its first
// buf.size() bytes.
Received receive_request(int fd, std::span<uint8_t> buf, int timeout_ms);

// Sends data from socket fd to address:port. ifindex_source, when non-zero, is a local address
// whose interface the datagram must leave by (and its source address). Returns bytes sent or -1.
long send_answer(int fd, const uint8_t* data, size_t length, uint32_t address, uint16_t port,
                 uint32_t source = 0);

}  // namespace quilo::dhcp
