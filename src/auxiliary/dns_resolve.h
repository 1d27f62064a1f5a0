// Asking the host's name resolution for the IPv4 addresses of a queried name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilo {

// The resolver's IPv4 results in its order. The host's own name gives the addresses of its
// interfaces (loopback excluded) instead of the loopback address Linux resolvers return.
// False when the name does not resolve.
bool dns_resolve_ipv4(const std::string& name, std::vector<uint32_t>& out);

}  // namespace quilo
