/*
 * Waits up to timeout_ms for the socket to become readable, then reads one datagram without
 * blocking and sorts the outcome into a Received status. Sending back to a sender is a plain
 * sendto. A timeout, or a read that finds nothing or is interrupted, leaves the default kNothing
 * with length 0, so callers simply loop and check their running flag again.
 */
#include "auxiliary/auxiliary_receive.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/event.h"

namespace quilo {

Received receive_datagram(int sock, uint8_t* buffer, size_t capacity, int timeout_ms) {
  Received r;
  const WaitSource sources[] = {WaitSource::readable(sock)};
  const int w = wait_any(sources, timeout_ms);
  if (w == kWaitTimeout) return r;
  if (w == kWaitFailed) {
    r.status = ReceiveStatus::kError;
    r.error = errno;
    return r;
  }
  socklen_t from_len = sizeof r.from;
  // MSG_TRUNC: the real size of the datagram, so that an oversized one is never taken as a
  // shorter message.
  const ssize_t n = recvfrom(sock, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&r.from), &from_len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return r;
    r.status = ReceiveStatus::kError;
    r.error = errno;
    return r;
  }
  // n above capacity means only the first capacity bytes were stored and the rest is gone; the
  // caller gets kTooLarge with EMSGSIZE and length 0.
  if (static_cast<size_t>(n) > capacity) {
    r.status = ReceiveStatus::kTooLarge;
    r.error = EMSGSIZE;
    return r;
  }
  r.status = ReceiveStatus::kDatagram;
  r.length = static_cast<size_t>(n);
  return r;
}

long send_datagram(int sock, const void* bytes, size_t length, const sockaddr_in& to) {
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the failure comes back as -1 instead.
  return sendto(sock, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                sizeof to);
}

}  // namespace quilo
