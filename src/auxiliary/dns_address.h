// Which address a DNS answer carries: the one on the querying client's subnet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/host.h"

namespace quilo {

// results: the IPv4 addresses the host's resolver gave for the name, in its order;
// interfaces: the host's IPv4 interfaces; client: the sender. All addresses in network
// byte order. The first interface whose subnet holds the client decides the subnet; the last
// result inside it wins, else the first result. No such interface, or no result: nothing.
std::optional<uint32_t> dns_choose_address(std::span<const uint32_t> results,
                                           std::span<const InterfaceAddress> interfaces,
                                           uint32_t client);

// True when a queried name names this host (its full or short host name, or its computer
// name), compared without regard to case. The host's own name resolves to its interface
// addresses, as on the system this program was designed for, not to a loopback address.
bool dns_names_host(const std::string& name, const std::string& host_name,
                    const std::string& computer_name);

}  // namespace quilo
