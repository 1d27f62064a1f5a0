/*
 * Gives the DHCP server the host's network. choose_interface and send_answer use the cached
 * interface list. address_is_silent sends to the discard port so that the kernel resolves the
 * address, then sends up to three ICMP echoes. arp_resolve polls /proc/net/arp for a complete
 * entry. receive_request and send_answer wrap the UDP helpers for one request and its answer.
 */
#include "dhcp/dhcp_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/udp_socket.h"
#include "platform/unique_fd.h"

namespace quilo::dhcp {
namespace {

// This is the Internet checksum: bytes are summed as big-endian 16-bit words, an odd last byte as
// a word's high half, carries are folded back and the sum is complemented; e.g. 08 00 00 00 gives
// 0xF7FF.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Replies are matched by this identifier only on the raw socket, which sees every ICMP message; on
// the unprivileged socket the kernel sets the identifier and matches replies itself.
constexpr uint16_t kEchoId = 216;
std::atomic<uint16_t> g_sequence{0};

}  // namespace

uint32_t choose_interface(uint32_t address, bool strict) {
  auto list = interface_addresses_cached(false);
  if (list.empty()) return 0;
  if (list.size() == 1) return list[0].address;
  for (const auto& i : list)
    if ((i.address & i.netmask) == (address & i.netmask)) return i.address;
  return strict ? 0 : list[0].address;
}

std::vector<Mac6> own_macs() {
  std::vector<Mac6> out;
  for (const auto& i : interface_addresses(true)) {
    bool zero = true;
    for (auto b : i.mac) zero = zero && b == 0;
    if (!zero) out.push_back(i.mac);
  }
  return out;
}

EchoResult icmp_echo(uint32_t address, int timeout_ms, int* rtt_ms) {
  // An unprivileged ICMP socket first; a raw one where the ping group range forbids it.
  bool raw = false;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!sock) {
    sock.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!sock) return errno == EPERM || errno == EACCES ? EchoResult::kAccessDenied : EchoResult::kError;
  const int s = sock.get();
  // Echo request: type 8, code 0, checksum, identifier, sequence, then the send tick, 32 bytes
  // of 32..63 and one zero byte.
  uint8_t pkt[45] = {};
  ByteWriter w(pkt, sizeof pkt);
  w.u8(8);
  w.u8(0);
  w.u16be(0);
  w.u16be(kEchoId);
  w.u16be(++g_sequence);
  w.u32le(static_cast<uint32_t>(monotonic_ms()));
  for (int i = 0; i < 32; ++i) w.u8(static_cast<uint8_t>(32 + i));
  // The checksum covers all 45 bytes while its own field still holds zero, and is then written at
  // offset 2.
  w.u16be_at(2, checksum(pkt, sizeof pkt));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  uint64_t start = monotonic_ms();
  if (::sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return errno == EPERM || errno == EACCES ? EchoResult::kAccessDenied : EchoResult::kError;
  for (;;) {
    int left = timeout_ms - static_cast<int>(monotonic_ms() - start);
    if (left <= 0) return EchoResult::kTimeout;
    pollfd p{s, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r == 0) return EchoResult::kTimeout;
    if (r < 0) {
      if (errno == EINTR) continue;
      return EchoResult::kError;
    }
    uint8_t buf[1500];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0) return errno == EHOSTUNREACH || errno == ENETUNREACH ? EchoResult::kUnreachable
                                                                      : EchoResult::kError;
    ByteReader reply(buf, static_cast<size_t>(n));
    size_t off = 0;
    if (raw) {
      if (n < 20) continue;
      // A raw socket delivers the IP header as well; its low nibble counts 32-bit words, so 0x45
      // skips 20 bytes.
      off = static_cast<size_t>(*reply.u8_at(0) & 0x0F) * 4;  // past the IP header
    }
    if (!reply.has_at(off, 8)) continue;
    uint8_t type = *reply.u8_at(off);
    uint16_t id = *reply.u16be_at(off + 4);
    // Type 0 is an echo reply. Types 3 and 11 end the wait as unreachable and time exceeded, and
    // any other type is skipped.
    if (type == 0 && (!raw || id == kEchoId)) {
      if (rtt_ms) *rtt_ms = std::max(1, static_cast<int>(monotonic_ms() - start));
      return EchoResult::kReply;
    }
    if (type == 3) return EchoResult::kUnreachable;
    if (type == 11) return EchoResult::kTimeExceeded;
  }
}

namespace {

// The neighbour table's complete entry for address.
std::optional<Mac6> neighbour_entry(uint32_t address) {
  std::ifstream in("/proc/net/arp");
  std::string line;
  std::getline(in, line);  // header
  std::string want = ipv4_text(address);
  while (std::getline(in, line)) {
    char ip[64], hw[64], mask[64], dev[64];
    unsigned type = 0, flags = 0;
    if (std::sscanf(line.c_str(), "%63s 0x%x 0x%x %63s %63s %63s", ip, &type, &flags, hw, mask, dev) != 6)
      continue;
    // Flag 0x2 marks a complete entry. The first column must equal ipv4_text's form of address.
    if (want != ip || !(flags & 0x2)) continue;
    Mac6 mac{};
    unsigned b[6];
    if (std::sscanf(hw, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
  }
  return std::nullopt;
}

// A datagram to the discard port makes the kernel resolve the address on its link.
void trigger_resolution(uint32_t address) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Port 9 is the discard port; the empty datagram is sent without blocking and its result is
  // ignored.
  to.sin_port = htons(9);
  to.sin_addr.s_addr = address;
  ::sendto(s.get(), "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

std::optional<Mac6> arp_resolve(uint32_t address, int wait_ms) {
  // The table is read before anything is sent, then every 50 ms until wait_ms has passed; e.g.
  // 1000 ms gives about 20 reads, and 0 gives only this first one.
  if (auto m = neighbour_entry(address)) return m;
  trigger_resolution(address);
  uint64_t end = monotonic_ms() + static_cast<uint64_t>(wait_ms);
  while (monotonic_ms() < end) {
    sleep_ms(50);
    if (auto m = neighbour_entry(address)) return m;
  }
  return std::nullopt;
}

bool address_is_silent(uint32_t address) {
  trigger_resolution(address);  // its result is not used
  for (int i = 0; i < 3; ++i) {
    EchoResult r = icmp_echo(address, 500);
    // Any result but a timeout counts as occupied, denied access and errors included; a silent
    // address takes about 1.5 s.
    if (r != EchoResult::kTimeout) return false;
  }
  return true;
}

Received receive_request(int fd, std::span<uint8_t> buf, int timeout_ms) {
  std::memset(buf.data(), 0, buf.size());
  Received got = receive_datagram(fd, buf.data(), buf.size(), timeout_ms);
  if (got.status == ReceiveStatus::kTooLarge) {
    got.status = ReceiveStatus::kDatagram;
    got.length = buf.size();
  }
  return got;
}

long send_answer(int fd, const uint8_t* data, size_t length, uint32_t address, uint16_t port,
                 uint32_t source) {
  // Leave by the interface that owns source, with source as the sender's address: a limited
  // broadcast otherwise follows the default route only.
  int ifindex = 0;
  // The interface index comes from the cached list; a source that no interface holds leaves
  // ifindex at 0.
  if (source)
    for (const auto& i : interface_addresses_cached(false))
      if (i.address == source) ifindex = i.index;
  return send_datagram_from(fd, data, length, address, port, source, ifindex);
}

}  // namespace quilo::dhcp
