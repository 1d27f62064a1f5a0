/*
 * Picks the address a DNS answer carries and recognises the host's own names. dns_choose_address
 * first finds the client's subnet among the interfaces, then prefers a resolver result inside it.
 * dns_names_host lets the resolve step replace the host's own names with its interface addresses.
 */
#include "auxiliary/dns_address.h"

#include <strings.h>

namespace quilo {

std::optional<uint32_t> dns_choose_address(std::span<const uint32_t> results,
                                           std::span<const InterfaceAddress> interfaces,
                                           uint32_t client) {
  const InterfaceAddress* on_subnet = nullptr;
  for (const auto& itf : interfaces) {
    // Masking both sides also works in network byte order, since AND acts bytewise. An interface
    // with netmask 0 matches every client.
    if ((itf.address & itf.netmask) == (client & itf.netmask)) {
      on_subnet = &itf;
      break;
    }
  }
  if (on_subnet == nullptr || results.empty()) return std::nullopt;
  const uint32_t mask = on_subnet->netmask;
  uint32_t choice = results.front();
  for (uint32_t r : results) {
    if ((r & mask) == (client & mask)) choice = r;
  }
  return choice;
}

static bool same_name(const std::string& a, const std::string& b) {
  // Empty strings never match, so an empty computer name matches no query.
  return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool dns_names_host(const std::string& name, const std::string& host_name,
                    const std::string& computer_name) {
  // With no dot, find gives npos and the short name is the whole host name.
  const std::string short_name = host_name.substr(0, host_name.find('.'));
  return same_name(name, host_name) || same_name(name, short_name) ||
         same_name(name, computer_name);
}

}  // namespace quilo
