#include "binl/nic_database.h"

namespace quilo::binl {

// Not written yet: nothing is loaded (the ready flag stays 1) and nothing is consumed.
int load_driver_database(const std::string&, const std::string&, int) { return -1; }
void release_driver_database() {}
bool offer_binl_datagram(int, const uint8_t*, size_t, const sockaddr_in&) { return false; }

}  // namespace quilo::binl
