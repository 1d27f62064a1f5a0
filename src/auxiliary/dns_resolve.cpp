/*
 * Turns a queried name into IPv4 addresses. The host's own names map to host_own_addresses; every
 * other name goes to getaddrinfo.
 */
#include "auxiliary/dns_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auxiliary/dns_address.h"
#include "platform/host.h"

namespace quilo {

static std::string host_name() {
  char name[256] = {};
  // Reading one byte less than the zeroed buffer keeps a NUL at its end even if the name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool dns_resolve_ipv4(const std::string& name, std::vector<uint32_t>& out) {
  out.clear();
  if (dns_names_host(name, host_name(), computer_name())) {
    out = host_own_addresses();
    // With no own addresses, the lookup falls through to the resolver.
    if (!out.empty()) return true;
  }
  addrinfo* results = nullptr;
  // With no hints every address family comes back, and only AF_INET entries are kept. A name with
  // only IPv6 results still returns true with out empty, which dns_choose_address turns into no
  // answer.
  if (getaddrinfo(name.c_str(), nullptr, nullptr, &results) != 0) return false;
  for (addrinfo* a = results; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr &&
        a->ai_addrlen >= sizeof(sockaddr_in)) {
      out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
  }
  freeaddrinfo(results);
  return true;
}

}  // namespace quilo
