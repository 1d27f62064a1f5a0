/*
 * Builds and reads the byte layout of TFTP packets. Multi-byte fields are written big-endian
 * through ByteWriter into a vector sized beforehand, and text fields are NUL-terminated.
 */
#include "tftp/tftp_packet.h"

#include <cstring>
#include <string_view>

#include "platform/bytes.h"

namespace quilo::tftp {

ErrorPacketParts error_parts(int code) {
  static const char* const kMessages[] = {
      "Undefined error code", "File not found", "Access violation",
      "Disk full or allocation exceeded", "Illegal TFTP operation", "Unknown transfer ID",
      "File already exists", "No such user"};
  // Codes 0 to 7 use the protocol's fixed texts, and 99 is the cancel that the console sends.
  if (code >= 0 && code <= 7) return {static_cast<uint16_t>(code), kMessages[code]};
  if (code == kErrCanceled) return {99, "Canceled by administrator"};
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code - 100, buf, sizeof buf);
  return {0, text ? text : ""};
}

std::vector<uint8_t> build_error_packet(uint16_t code, const std::string& message) {
  // Two bytes of opcode, two bytes of code, then the message and its NUL: 5 bytes beyond the
  // message.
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

std::vector<uint8_t> build_request(uint16_t opcode, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& options) {
  constexpr std::string_view kMode = "octet";
  // Example: name "a.bin" with no options gives 2 + 6 + 6 = 14 bytes.
  size_t size = 2 + name.size() + 1 + kMode.size() + 1;
  for (const auto& [option, value] : options) size += option.size() + 1 + value.size() + 1;
  std::vector<uint8_t> out(size);
  ByteWriter w(out);
  w.u16be(opcode);
  w.cstring(name);
  w.cstring(kMode);
  for (const auto& [option, value] : options) {
    w.cstring(option);
    w.cstring(value);
  }
  return out;
}

std::string packet_text(std::span<const uint8_t> field) {
  if (field.empty()) return {};
  const auto* text = reinterpret_cast<const char*>(field.data());
  // strnlen stops at the field's end, so a message without a NUL still yields text and is never
  // read past the datagram.
  return std::string(text, strnlen(text, field.size()));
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
  // Only the low 16 bits go on the wire: block 65536 is sent as 0 and 65537 as 1.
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
