// The SMB1 messages of the share test: the five requests byte for byte and the checks of their
// responses. Pure functions over bytes; the conversation itself lives in testshare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl::smb {

inline constexpr uint8_t kComNegotiate = 0x72;
inline constexpr uint8_t kComSessionSetupAndX = 0x73;
inline constexpr uint8_t kComTreeConnectAndX = 0x75;
inline constexpr uint8_t kComNtCreateAndX = 0xA2;
inline constexpr uint8_t kComClose = 0x04;
inline constexpr uint8_t kComLogoffAndX = 0x74;

inline constexpr size_t kHeaderSize = 32;          // SMB header, up to the word count
inline constexpr size_t kResponseBuffer = 5120;    // largest response taken

// Desired access of the three access tests.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kAccessExecute = 32;

inline constexpr uint32_t kStatusInvalidSmb = 0x00010002;

// Each request is returned whole: the 4-byte session header and the SMB message (empty when
// names make it longer than a request may be).
std::vector<uint8_t> build_negotiate();
// Anonymous session setup chained with a tree connect to \\server\share.
std::vector<uint8_t> build_session_setup(std::string_view server, std::string_view share);
std::vector<uint8_t> build_nt_create(uint16_t tid, uint16_t uid, uint16_t pid, uint16_t mid, uint32_t access,
                                     std::string_view name);
std::vector<uint8_t> build_close(uint16_t tid, uint16_t uid, uint16_t pid, uint16_t mid, uint16_t fid);
std::vector<uint8_t> build_logoff(uint16_t uid);

// The SMB message length announced by a session header: its low 16 bits; nullopt when that is
// 0 or more than the response buffer.
std::optional<size_t> response_length(std::span<const uint8_t, 4> session_header);

enum class ResponseFault { kNone, kSize, kProtocol, kCommand };
// The checks every response passes: longer than 32 bytes, the SMB signature, the request's
// command.
ResponseFault check_response(std::span<const uint8_t> message, uint8_t command);

// Header fields of a message that passed check_response.
uint32_t response_status(std::span<const uint8_t> message);
uint16_t response_tid(std::span<const uint8_t> message);
uint16_t response_uid(std::span<const uint8_t> message);

// The name of a status the messages know, or nullptr.
const char* status_name(uint32_t status);

struct NegotiateResult {
  enum Kind { kOk, kStatus, kSize, kDialect, kServerName } kind = kOk;
  uint32_t status = 0;
  std::string server;  // the server's NetBIOS name (kOk)
};
// A negotiate response that passed check_response.
NegotiateResult read_negotiate(std::span<const uint8_t> message);

struct SessionResult {
  enum Kind { kOk, kStatus, kNotDisk } kind = kOk;
  uint32_t status = 0;
  uint16_t uid = 0;
  uint16_t tid = 0;
};
// A session setup (with tree connect) response that passed check_response.
SessionResult read_session_setup(std::span<const uint8_t> message);

struct OpenResult {
  uint32_t status = 0;
  std::optional<uint16_t> fid;  // set when the status is 0 and the file id lies in the message
};
// An NT create response that passed check_response.
OpenResult read_nt_create(std::span<const uint8_t> message);

}  // namespace quilo::binl::smb
