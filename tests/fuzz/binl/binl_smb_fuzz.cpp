// Any bytes as an SMB response: the session-header length and every response reader stay
// inside the bytes, and what they accept holds what they promise.
#include <cstddef>
#include <cstdint>
#include <span>

#include "binl/smb_messages.h"

using namespace quilo::binl;

// Two passes over the same bytes: the four-byte session header alone, then the whole buffer read
// as the response to each of five commands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (size >= 4) {
    const auto n = smb::response_length(std::span<const uint8_t, 4>(data, 4));
    // A length that response_length accepts must be non-zero and fit kResponseBuffer, so a buffer
    // sized by it can hold the body.
    if (n && (*n == 0 || *n > smb::kResponseBuffer)) __builtin_trap();
  }
  for (uint8_t command : {smb::kComNegotiate, smb::kComSessionSetupAndX, smb::kComNtCreateAndX, smb::kComClose,
                          smb::kComLogoffAndX}) {
    // Only commands that check_response passes without a fault go on to the reader checks.
    if (smb::check_response(bytes, command) != smb::ResponseFault::kNone) continue;
    // A passed response is longer than the header and carries that command in byte 4.
    if (size <= smb::kHeaderSize || data[4] != command) __builtin_trap();
    const uint32_t status = smb::response_status(bytes);
    // A null name is allowed, but a name that is given must not be empty.
    if (const char* name = smb::status_name(status); name && !*name) __builtin_trap();
    switch (command) {
      case smb::kComNegotiate: {
        const auto r = smb::read_negotiate(bytes);
        // An accepted negotiate needs a zero status and a server name of at most 15 characters.
        if (r.kind == smb::NegotiateResult::kOk && (status != 0 || r.server.size() > 15)) __builtin_trap();
        break;
      }
      case smb::kComSessionSetupAndX: {
        const auto r = smb::read_session_setup(bytes);
        if (r.kind == smb::SessionResult::kOk && status != 0) __builtin_trap();
        break;
      }
      case smb::kComNtCreateAndX: {
        const auto r = smb::read_nt_create(bytes);
        // A file id is only handed back with a zero status.
        if (r.fid && status != 0) __builtin_trap();
        break;
      }
      // Close and LogoffAndX get only the shared checks above.
      default: break;
    }
  }
  return 0;
}
