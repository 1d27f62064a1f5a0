// Dotted text of IPv4 addresses as the services log them and the console lists show them.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace quilo {

// address in network byte order.
inline std::string ipv4_text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The 16-byte NUL-padded form that console records carry.
inline std::array<char, 16> ipv4_text16(uint32_t address) {
  std::array<char, 16> out{};
  const std::string t = ipv4_text(address);
  t.copy(out.data(), out.size() - 1);
  return out;
}

}  // namespace quilo
