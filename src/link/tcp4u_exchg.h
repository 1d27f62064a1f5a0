// Framed exchange and password proof of the console link.
//
// Frame: 2-byte big-endian length L (at most 32767) of what follows, 4-byte little-endian
// message code, L - 4 payload bytes.
//
// Handshake block (20 bytes, preceded only by its 2-byte length): u32 LE version, 12 challenge
// bytes, then 4 bytes whose first is 0. Each side answers the peer's challenge with a keyed
// proof: the first 12 bytes of HMAC-SHA256(password, side label || challenge), so an answer
// cannot be produced by echoing the peer's own challenge back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo {

constexpr int kFrameMaxLength = 32767;
constexpr int kHandshakeBlockSize = 20;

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

// Writes length (length + 4), code and payload. Returns true when everything was written.
bool send_frame(int fd, uint32_t code, const void* bytes, size_t length);
// Reads one frame into buffer (code + payload, at most capacity bytes). timeout_s: 0 = no
// limit, -1 = do not wait. Returns the byte count, or a FrameResult.
int receive_frame(int fd, uint8_t* buffer, size_t capacity, int timeout_s);
// Raw block exchange (no code): length + bytes.
bool send_block(int fd, const void* bytes, size_t length);

// The 12-byte proof that side `side` knows password for challenge.
void handshake_proof(HandshakeSide side, const std::string& password, const uint8_t challenge[12],
                     uint8_t proof[12]);
// Runs the mutual check. Returns kHandshakeOk, kHandshakeBadVersion, kHandshakeBadPassword, or
// a negative FrameResult on a transport failure. timeout_s bounds each receive (10 normally).
int console_handshake(int fd, HandshakeSide side, uint32_t version, const std::string& password,
                      int timeout_s = 10);

}  // namespace quilo
