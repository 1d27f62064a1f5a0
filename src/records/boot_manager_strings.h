// The boot files of the boot-manager modes, as the DHCP server offers them and as the settings
// window and quiloctl write them into DHCP_BootFile: mode 1 names Quilo's menu loaders, modes 2
// and 3 the Microsoft boot manager (with option 252 naming its BCD store).
#pragma once

#include <string>

namespace quilo::dhcp {

struct BootManagerStrings {
  std::string pxequilo;
  std::string microsoft;
  std::string option252;  // modes 2 and 3 only
  std::string current;    // the boot file of the current mode
};

BootManagerStrings boot_manager_strings(int mode);

}  // namespace quilo::dhcp
