// Building request datagrams for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tftp/tftp_request.h"

namespace quilo::tftp::test {

// opcode, then each string with its NUL.
inline std::vector<uint8_t> datagram(uint16_t opcode, std::initializer_list<std::string> parts) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode)};
  for (const std::string& p : parts) {
    d.insert(d.end(), p.begin(), p.end());
    d.push_back(0);
  }
  return d;
}

inline RequestBuffer buffer(const std::vector<uint8_t>& d) {
  RequestBuffer b;
  b.assign(d);
  return b;
}

}  // namespace quilo::tftp::test
