/*
 * Frames the console link over a stream socket and runs its password handshake. A frame is a
 * two-byte big-endian length followed by that many bytes, and command frames begin with a
 * four-byte little-endian code. Every read and write is a non-blocking call paced by poll against
 * a Deadline, so one timeout covers a whole frame or the whole handshake. console_handshake first
 * swaps version-and-challenge blocks. The console then sends an HMAC proof of the password, the
 * service answers with its own, and each side checks the other's proof in constant time.
 */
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

// When a wait must end: never, at once, or at a point of the monotonic clock.
struct Deadline {
  enum Kind { kNone, kNow, kAt } kind = kNone;
  uint64_t at_ms = 0;

  // 0 seconds means no limit and a negative count means do not wait. from_ms has no "at once"
  // form, so any value of 0 or below waits without limit.
  static Deadline from_seconds(int timeout_s) {
    if (timeout_s == 0) return {};
    if (timeout_s < 0) return {kNow, 0};
    return {kAt, monotonic_ms() + uint64_t(timeout_s) * 1000};
  }
  static Deadline from_ms(int timeout_ms) {
    if (timeout_ms <= 0) return {};
    return {kAt, monotonic_ms() + uint64_t(timeout_ms)};
  }
  // Milliseconds left for poll: -1 without limit, 0 when past.
  int left_ms() const {
    if (kind == kNone) return -1;
    if (kind == kNow) return 0;
    uint64_t now = monotonic_ms();
    return now >= at_ms ? 0 : int(at_ms - now);
  }
};

// Waits for events on fd until the deadline. Returns 1 ready, kFrameTimeout, or
// kFrameSocketError.
int wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Restarts after EINTR with the time then left. A hang-up or error also makes poll report the
    // socket ready, so the following send or recv is what sees it.
    int r = ::poll(&p, 1, deadline.left_ms());
    if (r > 0) return 1;
    if (r == 0) return kFrameTimeout;
    if (errno != EINTR) return kFrameSocketError;
  }
}

bool write_all(int fd, const uint8_t* p, size_t n, int timeout_ms) {
  const Deadline deadline = Deadline::from_ms(timeout_ms);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps a
    // full socket from blocking past the deadline.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int r = wait_for(fd, POLLOUT, deadline);
      if (r == 1) continue;
      if (r == kFrameTimeout) {
        ::shutdown(fd, SHUT_RDWR);
        errno = ETIMEDOUT;
      }
      return false;
    }
    return false;
  }
  return true;
}

// Reads exactly n bytes before the deadline. Returns n, 0 (closed) or a FrameResult.
int read_exact(int fd, uint8_t* p, size_t n, const Deadline& deadline) {
  size_t got = 0;
  while (got < n) {
    int w = wait_for(fd, POLLIN, deadline);
    if (w < 0) return w;
    ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    // Readiness reported by poll may find nothing to read; EAGAIN goes back to waiting.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r == 0) return kFrameClosed;
    if (r < 0) return kFrameSocketError;
    got += static_cast<size_t>(r);
  }
  return static_cast<int>(n);
}

// Reads one frame before the deadline; see receive_frame.
int read_frame(int fd, uint8_t* buffer, size_t capacity, const Deadline& deadline) {
  uint8_t head[2];
  int r = read_exact(fd, head, 2, deadline);
  if (r <= 0) return r;
  // The top bit of the length must be clear, so a frame carries at most 32767 bytes. A set bit is
  // refused without reading the body.
  if (head[0] & 0x80) return kFrameTooLong;
  size_t length = (static_cast<size_t>(head[0]) << 8) | head[1];
  // For example, with capacity 100 and length 150, 100 bytes fill the buffer, 50 are read into a
  // sink and dropped, and 100 is returned. The caller gets a cut frame, and the next read starts
  // on a frame boundary.
  if (length > capacity) {
    // Too large for the buffer: read and drop the rest so the stream stays in step.
    r = read_exact(fd, buffer, capacity, deadline);
    if (r <= 0) return r;
    std::vector<uint8_t> sink(length - capacity);
    r = read_exact(fd, sink.data(), sink.size(), deadline);
    if (r <= 0) return r;
    return static_cast<int>(capacity);
  }
  // An empty frame returns 0 and leaves the buffer untouched.
  if (length == 0) return 0;
  return read_exact(fd, buffer, length, deadline);
}

// Reads one handshake block: its length must be exactly the block's, anything else ends the
// exchange at once (nothing more is read). Returns the block size or a FrameResult.
int read_block(int fd, uint8_t (&block)[kHandshakeBlockSize], const Deadline& deadline) {
  uint8_t head[2];
  int r = read_exact(fd, head, 2, deadline);
  // A closed peer counts as a socket error here, so the handshake never takes it for a block.
  if (r <= 0) return r == 0 ? kFrameSocketError : r;
  if (head[0] & 0x80) return kFrameTooLong;
  // The header must give exactly the block size. Any other length ends the handshake without
  // reading the body.
  if (((head[0] << 8) | head[1]) != kHandshakeBlockSize) return kFrameSocketError;
  r = read_exact(fd, block, kHandshakeBlockSize, deadline);
  return r <= 0 ? (r == 0 ? kFrameSocketError : r) : r;
}

// Each proof is computed over its own side's label, so a proof sent by one side does not match the
// proof expected from the other.
const char* side_label(HandshakeSide side) {
  return side == kServiceSide ? "quilo-service" : "quilo-console";
}

bool send_block_by(int fd, const uint8_t* bytes, size_t length, const Deadline& deadline) {
  // Converts the shared deadline into the millisecond timeout send_block takes. No limit becomes
  // 0, which write_all reads as no limit, and "at once" becomes 1 ms so a small block still goes
  // out. A deadline already passed fails with ETIMEDOUT before anything is sent.
  int left = deadline.left_ms();
  if (deadline.kind == Deadline::kAt && left == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  // A block is a few bytes into an empty connection: "at once" still lets it go out.
  return send_block(fd, bytes, length, left < 0 ? 0 : left == 0 ? 1 : left);
}

}  // namespace

bool send_block(int fd, const void* bytes, size_t length, int timeout_ms) {
  // The length field is two bytes, so anything above kFrameMaxLength is refused before any byte is
  // sent.
  if (length > kFrameMaxLength) return false;
  std::vector<uint8_t> out(2 + length);
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length);
  if (length) std::memcpy(out.data() + 2, bytes, length);
  return write_all(fd, out.data(), out.size(), timeout_ms);
}

bool send_frame(int fd, uint32_t code, const void* bytes, size_t length, int timeout_ms) {
  // The length counts the four code bytes: a 10-byte payload gives the header 00 0E, and code
  // 0x01020304 is written as 04 03 02 01.
  if (length + 4 > kFrameMaxLength) return false;
  std::vector<uint8_t> out(6 + length);
  size_t l = length + 4;
  out[0] = static_cast<uint8_t>(l >> 8);
  out[1] = static_cast<uint8_t>(l);
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(code >> (8 * i));
  if (length) std::memcpy(out.data() + 6, bytes, length);
  return write_all(fd, out.data(), out.size(), timeout_ms);
}

int receive_frame(int fd, uint8_t* buffer, size_t capacity, int timeout_s) {
  return read_frame(fd, buffer, capacity, Deadline::from_seconds(timeout_s));
}

void handshake_proof(HandshakeSide side, const std::string& password,
                     const uint8_t checker_challenge[12], const uint8_t own_challenge[12],
                     uint8_t proof[12]) {
  const char* label = side_label(side);
  // The message is the side's label, then the challenge of the side that checks, then the prover's
  // own challenge. Both sides must build it in this order for proofs to match, and the password
  // itself is the HMAC key.
  std::vector<uint8_t> message(label, label + std::strlen(label));
  message.insert(message.end(), checker_challenge, checker_challenge + 12);
  message.insert(message.end(), own_challenge, own_challenge + 12);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), message.data(),
       message.size(), mac, &mac_len);
  // Only the first kHandshakeProofSize bytes of the SHA-256 HMAC are kept, and the whole MAC
  // buffer is wiped afterwards.
  std::memcpy(proof, mac, kHandshakeProofSize);
  OPENSSL_cleanse(mac, sizeof mac);
}

int console_handshake(int fd, HandshakeSide side, uint32_t version, const std::string& password,
                      int timeout_s) {
  const Deadline deadline = Deadline::from_seconds(timeout_s);
  uint8_t own[kHandshakeBlockSize] = {};
  // A block is the version, least significant byte first, followed by 12 fresh random bytes that
  // form this side's challenge. RAND_bytes is tried only when getrandom does not supply all 12.
  for (int i = 0; i < 4; ++i) own[i] = static_cast<uint8_t>(version >> (8 * i));
  if (getrandom(own + 4, 12, 0) != 12 && RAND_bytes(own + 4, 12) != 1) return kFrameSocketError;
  if (!send_block_by(fd, own, sizeof own, deadline)) return kFrameSocketError;

  uint8_t peer[kHandshakeBlockSize];
  int r = read_block(fd, peer, deadline);
  if (r < 0) return r;
  uint32_t peer_version = peer[0] | (peer[1] << 8) | (peer[2] << 16) | (uint32_t(peer[3]) << 24);
  // The version is checked before any proof is computed, and a mismatch ends the exchange with
  // kHandshakeBadVersion.
  if (peer_version != version) return kHandshakeBadVersion;
  const uint8_t* own_challenge = own + 4;
  const uint8_t* peer_challenge = peer + 4;

  if (side == kConsoleSide) {
    // The console proves first.
    uint8_t answer[kHandshakeBlockSize];
    // The answer keeps the version bytes and replaces the challenge with the proof, computed over
    // the service's challenge and then this side's.
    std::memcpy(answer, own, sizeof answer);
    handshake_proof(kConsoleSide, password, peer_challenge, own_challenge, answer + 4);
    if (!send_block_by(fd, answer, sizeof answer, deadline)) return kFrameSocketError;
    uint8_t reply[kHandshakeBlockSize];
    r = read_block(fd, reply, deadline);
    // A service that closes here has refused our proof.
    if (r == kFrameSocketError) return kHandshakeBadPassword;
    if (r < 0) return r;
    uint8_t expected[kHandshakeProofSize];
    // The service must prove over the console's challenge first, the reverse of the console's
    // proof. CRYPTO_memcmp takes the same time wherever the bytes differ.
    handshake_proof(kServiceSide, password, own_challenge, peer_challenge, expected);
    return CRYPTO_memcmp(expected, reply + 4, kHandshakeProofSize) == 0 ? kHandshakeOk
                                                                        : kHandshakeBadPassword;
  }

  // The service checks the console's proof before it says anything derived from the password.
  uint8_t answer[kHandshakeBlockSize];
  r = read_block(fd, answer, deadline);
  if (r < 0) return r;
  uint8_t expected[kHandshakeProofSize];
  // Checks the console's proof with this service's challenge first. A wrong proof returns without
  // sending anything back.
  handshake_proof(kConsoleSide, password, own_challenge, peer_challenge, expected);
  if (CRYPTO_memcmp(expected, answer + 4, kHandshakeProofSize) != 0) return kHandshakeBadPassword;
  uint8_t reply[kHandshakeBlockSize];
  std::memcpy(reply, own, sizeof reply);
  // The reply proves the password over the console's challenge and then the service's, which is
  // the order the console recomputes.
  handshake_proof(kServiceSide, password, peer_challenge, own_challenge, reply + 4);
  if (!send_block_by(fd, reply, sizeof reply, deadline)) return kFrameSocketError;
  return kHandshakeOk;
}

}  // namespace quilo
