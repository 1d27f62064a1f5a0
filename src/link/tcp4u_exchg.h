// Framed exchange and password proof of the console link.
//
// Frame: 2-byte big-endian length L (at most 32767) of what follows, 4-byte little-endian
// message code, L - 4 payload bytes.
//
// Handshake block (20 bytes, preceded only by its 2-byte length): u32 LE version, 12 challenge
// or proof bytes, then 4 bytes whose first is 0. The exchange:
//   1. Both sides send a block with the version and a fresh random challenge.
//   2. The console sends its proof: HMAC-SHA256(password, "quilo-console" || service challenge
//      || console challenge), first 12 bytes.
//   3. The service checks it. A wrong proof ends the exchange: the service closes without
//      sending anything derived from the password, so a client that does not know the password
//      learns nothing it could test guesses against. A right proof is answered with the
//      service's own: HMAC-SHA256(password, "quilo-service" || console challenge || service
//      challenge), which the console checks.
// The whole exchange has one time limit, however the peer spreads its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo {

constexpr int kFrameMaxLength = 32767;
constexpr int kHandshakeBlockSize = 20;
constexpr int kHandshakeProofSize = 12;
// A frame that the peer does not take within this time is not sent: the peer is not reading.
constexpr int kFrameSendTimeoutMs = 5000;

enum FrameResult : int {
  kFrameClosed = 0,
  kFrameSocketError = -1,
  kFrameTimeout = -2,
  kFrameTooLong = -9,
};

enum HandshakeResult : int {
  kHandshakeOk = 1,
  kHandshakeBadVersion = -15,
  kHandshakeBadPassword = -16,
};

enum HandshakeSide : int { kServiceSide = 0, kConsoleSide = 1 };

// Writes length (length + 4), code and payload, all within timeout_ms (0: no limit). Returns
// true when everything was written. When the peer takes nothing for that long, errno is
// ETIMEDOUT and the connection is shut down: a frame cut short leaves the stream out of step,
// so both directions end and the reader of the connection sees its end.
bool send_frame(int fd, uint32_t code, const void* bytes, size_t length,
                int timeout_ms = kFrameSendTimeoutMs);
// Reads one frame into buffer (code + payload, at most capacity bytes). timeout_s bounds the
// whole frame: 0 = no limit, -1 = do not wait. Returns the byte count, or a FrameResult.
int receive_frame(int fd, uint8_t* buffer, size_t capacity, int timeout_s);
// Raw block exchange (no code): length + bytes, written as send_frame writes.
bool send_block(int fd, const void* bytes, size_t length, int timeout_ms = kFrameSendTimeoutMs);

// The 12-byte proof that side `side` knows password, over the challenge of the side that
// checks the proof (first) and the prover's own challenge (second).
void handshake_proof(HandshakeSide side, const std::string& password,
                     const uint8_t checker_challenge[12], const uint8_t own_challenge[12],
                     uint8_t proof[12]);
// Runs the check (see above) as side. Returns kHandshakeOk, kHandshakeBadVersion,
// kHandshakeBadPassword, or a negative FrameResult on a transport failure (kFrameTimeout when
// the whole exchange did not end within timeout_s; -1 = do not wait).
int console_handshake(int fd, HandshakeSide side, uint32_t version, const std::string& password,
                      int timeout_s = 10);

}  // namespace quilo
