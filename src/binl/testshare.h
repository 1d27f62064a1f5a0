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
  std::string samba_config;          // the Samba configuration file to query; empty: the system's
};

// Tests one share; every fault is logged in words. 0 when the share is right, -1 otherwise.
int test_share(int share, const ShareTestInputs& in);

// A share's definition as the local Samba server's configuration gives it (a share of the
// configuration file or a user share).
struct ShareDefinition {
  enum Result { kFound, kAccessDenied, kNotFound } result = kNotFound;
  std::string path;  // the share's local directory (kFound)
};
ShareDefinition query_share_definition(const std::string& share, const std::string& samba_config);

// Whether a share's local path names the expected directory: letter case, the kind of slash and
// trailing slashes do not count.
bool same_share_path(const std::string& path, const std::string& expected);

}  // namespace quilo::binl
