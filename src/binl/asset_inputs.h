// What the preparation of one WIA_RIS or WIA_WDS head directory is given by the BINL run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quilo::binl {

struct WindowsAssetInputs {
  std::string root;       // TFTP root, without a trailing slash
  std::string class_dir;  // root/WIA_RIS or root/WIA_WDS as found on disk
  std::string head;       // the head directory's name
  std::string head_dir;   // class_dir/head
  std::string computer;   // the computer name (at most 15 characters)
  std::string temp_dir;   // scratch files (Quilo.tmp, Quilo1.tmp ... Quilo4.tmp) go here
  int bm_mode = 1;        // DHCP_BINL_BM_Mode, 1 to 3
  std::span<const uint8_t> archive;  // the boot-manager archive (Quilo1.tmp and Quilo2.tmp)
};

}  // namespace quilo::binl
