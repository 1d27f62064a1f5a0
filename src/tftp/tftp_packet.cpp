#include "tftp/tftp_packet.h"

#include <cstring>

#include "tftp/byte_io.h"

namespace quilo::tftp {

ErrorPacketParts error_parts(int code) {
  static const char* const kMessages[] = {
      "Undefined error code", "File not found", "Access violation",
      "Disk full or allocation exceeded", "Illegal TFTP operation", "Unknown transfer ID",
      "File already exists", "No such user"};
  if (code >= 0 && code <= 7) return {static_cast<uint16_t>(code), kMessages[code]};
  if (code == kErrCanceled) return {99, "Canceled by administrator"};
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code - 100, buf, sizeof buf);
  return {0, text ? text : ""};
}

std::vector<uint8_t> build_error_packet(uint16_t code, const std::string& message) {
  std::vector<uint8_t> out(message.size() + 5);
  ByteWriter w(out);
  w.u16be(kError);
  w.u16be(code);
  w.cstring(message);
  return out;
}

std::vector<uint8_t> build_error_packet(int code) {
  ErrorPacketParts p = error_parts(code);
  return build_error_packet(p.code, p.message);
}

void build_ack(uint8_t out[4], uint16_t block) {
  out[0] = 0;
  out[1] = kAck;
  out[2] = static_cast<uint8_t>(block >> 8);
  out[3] = static_cast<uint8_t>(block);
}

void build_data_header(uint8_t out[4], uint32_t block) {
  out[0] = 0;
  out[1] = kData;
  out[2] = static_cast<uint8_t>(block >> 8);
  out[3] = static_cast<uint8_t>(block);
}

const char* opcode_name(int opcode) {
  switch (opcode) {
    case 2: return "Write request (WRQ)";
    case 3: return "Data (DATA)";
    case 4: return "Acknowledgment (ACK)";
    case 5: return "Error (ERROR)";
    default: return nullptr;
  }
}

}  // namespace quilo::tftp
