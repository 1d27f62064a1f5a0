#include "link/tcp4u_exchg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace quilo {

namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits for readability. timeout_s: 0 = no limit, -1 = do not wait. Returns 1 ready,
// kFrameTimeout, or kFrameSocketError.
int wait_readable(int fd, int timeout_s) {
  int ms = timeout_s == 0 ? -1 : timeout_s < 0 ? 0 : timeout_s * 1000;
  uint64_t deadline = monotonic_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return 1;
    if (r == 0) return kFrameTimeout;
    if (errno != EINTR) return kFrameSocketError;
    if (ms > 0) {
      uint64_t now = monotonic_ms();
      ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
}

// Reads exactly n bytes, each read preceded by a wait. Returns n, 0 (closed) or a FrameResult.
int read_exact(int fd, uint8_t* p, size_t n, int timeout_s) {
  size_t got = 0;
  while (got < n) {
    int w = wait_readable(fd, timeout_s);
    if (w < 0) return w;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return kFrameClosed;
    if (r < 0) return kFrameSocketError;
    got += static_cast<size_t>(r);
  }
  return static_cast<int>(n);
}

const char* side_label(HandshakeSide side) {
  return side == kServiceSide ? "quilo-service" : "quilo-console";
}

}  // namespace

bool send_block(int fd, const void* bytes, size_t length) {
  if (length > kFrameMaxLength) return false;
  std::vector<uint8_t> out(2 + length);
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length);
  if (length) std::memcpy(out.data() + 2, bytes, length);
  return write_all(fd, out.data(), out.size());
}

bool send_frame(int fd, uint32_t code, const void* bytes, size_t length) {
  if (length + 4 > kFrameMaxLength) return false;
  std::vector<uint8_t> out(6 + length);
  size_t l = length + 4;
  out[0] = static_cast<uint8_t>(l >> 8);
  out[1] = static_cast<uint8_t>(l);
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(code >> (8 * i));
  if (length) std::memcpy(out.data() + 6, bytes, length);
  return write_all(fd, out.data(), out.size());
}

int receive_frame(int fd, uint8_t* buffer, size_t capacity, int timeout_s) {
  uint8_t head[2];
  int r = read_exact(fd, head, 2, timeout_s);
  if (r <= 0) return r;
  if (head[0] & 0x80) return kFrameTooLong;
  size_t length = (static_cast<size_t>(head[0]) << 8) | head[1];
  if (length > capacity) {
    // Too large for the buffer: read and drop it so the stream stays in step.
    std::vector<uint8_t> sink(length);
    r = read_exact(fd, sink.data(), length, timeout_s);
    if (r <= 0) return r;
    std::memcpy(buffer, sink.data(), capacity);
    return static_cast<int>(capacity);
  }
  if (length == 0) return 0;
  r = read_exact(fd, buffer, length, timeout_s);
  return r;
}

void handshake_proof(HandshakeSide side, const std::string& password, const uint8_t challenge[12],
                     uint8_t proof[12]) {
  const char* label = side_label(side);
  std::vector<uint8_t> message(label, label + std::strlen(label));
  message.insert(message.end(), challenge, challenge + 12);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), message.data(),
       message.size(), mac, &mac_len);
  std::memcpy(proof, mac, 12);
}

int console_handshake(int fd, HandshakeSide side, uint32_t version, const std::string& password,
                      int timeout_s) {
  uint8_t own[kHandshakeBlockSize] = {};
  for (int i = 0; i < 4; ++i) own[i] = static_cast<uint8_t>(version >> (8 * i));
  if (getrandom(own + 4, 12, 0) != 12 && RAND_bytes(own + 4, 12) != 1) return kFrameSocketError;
  if (!send_block(fd, own, sizeof own)) return kFrameSocketError;

  uint8_t peer[kHandshakeBlockSize];
  int r = receive_frame(fd, peer, sizeof peer, timeout_s);
  if (r <= 0) return r == 0 ? kFrameSocketError : r;
  if (r != kHandshakeBlockSize) return kFrameSocketError;
  uint32_t peer_version = peer[0] | (peer[1] << 8) | (peer[2] << 16) | (uint32_t(peer[3]) << 24);
  if (peer_version != version) return kHandshakeBadVersion;

  // Answer the peer's challenge with this side's proof.
  uint8_t answer[kHandshakeBlockSize];
  std::memcpy(answer, peer, sizeof answer);
  handshake_proof(side, password, peer + 4, answer + 4);
  if (!send_block(fd, answer, sizeof answer)) return kFrameSocketError;

  uint8_t reply[kHandshakeBlockSize];
  r = receive_frame(fd, reply, sizeof reply, timeout_s);
  if (r <= 0) return r == 0 ? kFrameSocketError : r;
  if (r != kHandshakeBlockSize) return kHandshakeBadPassword;
  uint8_t expected[12];
  HandshakeSide other = side == kServiceSide ? kConsoleSide : kServiceSide;
  handshake_proof(other, password, own + 4, expected);
  return CRYPTO_memcmp(expected, reply + 4, 12) == 0 ? kHandshakeOk : kHandshakeBadPassword;
}

}  // namespace quilo
