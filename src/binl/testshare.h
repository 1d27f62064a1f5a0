// The check of the SMB shares that network installs read the repository through: an anonymous
// SMB1 conversation for WIA_RIS_SHARE, the share's definition for the other two.
#pragma once

#include <cstdint>
#include <string>

namespace quilo::binl {

enum ShareIndex : int { kShareWiaRis = 0, kShareWiaWds = 1, kShareNwaPxe = 2 };

struct ShareTestInputs {
  std::string root;                  // TFTP root as the settings give it
  std::string address = "127.0.0.1";
  uint16_t port = 445;
};

// Tests one share; every fault is logged in words. 0 when the share is right, -1 otherwise.
int test_share(int share, const ShareTestInputs& in);

}  // namespace quilo::binl
