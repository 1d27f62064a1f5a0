/*
 * Receives and sends single UDP datagrams and the launcher's wake-up datagram. receive_datagram
 * first waits on the socket and, if given, an Event. Only when the socket is readable does it take
 * one datagram, without blocking. It reads the local address and interface from IP_PKTINFO control
 * data, which arrives only after enable_local_address_info has been called on the socket.
 * send_datagram_from adds an IP_PKTINFO block only when a source address or interface is given,
 * and otherwise falls back to a plain sendto.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace quilo {

// The comparison covers the trailing NUL, so exactly eight bytes "wake up\0" match; the seven
// bytes without the NUL do not.
bool is_wake_datagram(const uint8_t* bytes, size_t length) {
  return length == sizeof kWakeDatagram && std::memcmp(bytes, kWakeDatagram, sizeof kWakeDatagram) == 0;
}

bool send_wake_datagram(uint32_t address, uint16_t port) {
  // A throwaway socket per call, closed by UniqueFd on every return path.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address ? address : htonl(INADDR_LOOPBACK);
  return send_datagram(fd.get(), kWakeDatagram, sizeof kWakeDatagram, to) ==
         static_cast<long>(sizeof kWakeDatagram);
}

bool enable_local_address_info(int sock) {
  int on = 1;
  return ::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

Received receive_datagram(int sock, uint8_t* buffer, size_t capacity, int timeout_ms, Event* wake) {
  Received r;
  // Index 0 is always the socket and index 1 the event, so a wait_any result of 1 can only mean
  // the event.
  WaitSource sources[2] = {WaitSource::readable(sock)};
  size_t n_sources = 1;
  if (wake) sources[n_sources++] = WaitSource::of(*wake);
  const int w = wait_any(std::span<const WaitSource>(sources, n_sources), timeout_ms);
  // A timeout returns the default Received, whose status is kNothing.
  if (w == kWaitTimeout) return r;
  if (w == kWaitFailed) {
    r.status = ReceiveStatus::kError;
    r.error = errno;
    return r;
  }
  if (w == 1) {
    r.event_set = true;
    return r;
  }
  iovec iov{buffer, capacity};
  // Room for exactly one in_pktinfo message, aligned so the CMSG macros can walk it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC: the real size of the datagram, so that an oversized one is never taken as a
  // shorter message.
  const ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    // A readable socket with nothing to take, or an interrupted call, counts as "nothing" rather
    // than an error, so the caller simply waits again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return r;
    r.status = ReceiveStatus::kError;
    r.error = errno;
    return r;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      r.local_address = pi.ipi_addr.s_addr;
      r.local_interface = pi.ipi_ifindex;
    }
  }
  // With MSG_TRUNC, got is the datagram's full size, so a 2000-byte datagram into a 1500-byte
  // buffer gives got = 2000 and is reported as kTooLarge with length 2000.
  if (static_cast<size_t>(got) > capacity || (msg.msg_flags & MSG_TRUNC)) {
    r.status = ReceiveStatus::kTooLarge;
    r.error = EMSGSIZE;
    r.length = static_cast<size_t>(got);
    return r;
  }
  r.status = ReceiveStatus::kDatagram;
  r.length = static_cast<size_t>(got);
  return r;
}

long send_datagram(int sock, const void* bytes, size_t length, const sockaddr_in& to) {
  return ::sendto(sock, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

long send_datagram_from(int sock, const void* bytes, size_t length, uint32_t address,
                        uint16_t port, uint32_t source, int source_interface) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // With neither a source address nor an interface, no control data is needed.
  if (!source && !source_interface) return send_datagram(sock, bytes, length, to);
  iovec iov{const_cast<void*>(bytes), length};
  msghdr mh{};
  mh.msg_name = &to;
  mh.msg_namelen = sizeof to;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  // ipi_ifindex picks the outgoing interface and ipi_spec_dst the sender address the datagram
  // carries.
  pi.ipi_ifindex = source_interface;
  pi.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return ::sendmsg(sock, &mh, MSG_NOSIGNAL);
}

}  // namespace quilo
