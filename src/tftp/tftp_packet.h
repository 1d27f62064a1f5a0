// TFTP packets (RFC 1350, 2347): opcodes, error codes with their fixed messages, builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quilo::tftp {

enum Opcode : uint16_t {
  kRrq = 1,
  kWrq = 2,
  kData = 3,
  kAck = 4,
  kError = 5,
  kOack = 6,
};

enum ErrorCode : int {
  kErrUndefined = 0,
  kErrNotFound = 1,
  kErrAccess = 2,
  kErrDiskFull = 3,
  kErrIllegalOp = 4,
  kErrUnknownTid = 5,
  kErrExists = 6,
  kErrNoUser = 7,
  kErrCanceled = 99,
};

constexpr size_t kRequestBuffer = 516;   // a longer request is not served
constexpr size_t kReplyBuffer = 516;
constexpr size_t kMaxBlksize = 16384;
constexpr size_t kDataBuffer = kMaxBlksize + 4;

// The fixed message of a code. A code outside the table is sent as code 0 with the C
// library's text for (code - 100).
struct ErrorPacketParts {
  uint16_t code;
  std::string message;
};
ErrorPacketParts error_parts(int code);

// Opcode 5, code, message, NUL.
std::vector<uint8_t> build_error_packet(int code);
// Opcode 5 with a given code and message (the client's "code 0, empty message").
std::vector<uint8_t> build_error_packet(uint16_t code, const std::string& message);
// A read (kRrq) or write (kWrq) request: opcode, name, "octet", then the option pairs.
std::vector<uint8_t> build_request(uint16_t opcode, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& options);
// Opcode 4 and the block number; writes 4 bytes.
void build_ack(uint8_t out[4], uint16_t block);
// The header of a DATA packet: opcode 3 and the block number (its low 16 bits); 4 bytes.
void build_data_header(uint8_t out[4], uint32_t block);

// The text of a packet field that ends at its NUL or, without one, at the end of the datagram
// (an ERROR packet's message).
std::string packet_text(std::span<const uint8_t> field);

// Name of opcodes 2 to 5 as the receive engine logs them ("Write request (WRQ)", ...),
// nullptr for others.
const char* opcode_name(int opcode);

}  // namespace quilo::tftp
