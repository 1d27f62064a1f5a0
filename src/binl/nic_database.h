// The NIC driver database of the WIA_RIS assets and the answers to network-card queries (NCQ)
// that arrive on the proxyDHCP socket.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo::binl {

// Loads the asset files of the WIA_RIS head directories below root (ris_count as the class scan
// counted them). 0 on success (the caller then lowers the BINL ready flag), -1 when the count
// is 0 or above 50, -2 when memory is short, -4 when an asset file cannot be loaded.
int load_driver_database(const std::string& root, const std::string& computer, int ris_count);

// Frees the database (after the ready flag went back to 1 and the answer threads are done).
void release_driver_database();

// The proxyDHCP hand-off: true when the datagram was a BINL message and is consumed.
bool offer_binl_datagram(int socket, const uint8_t* data, size_t length, const sockaddr_in& from);

}  // namespace quilo::binl
