// The answer file _QUILO_\winnt.sif of a WIA_RIS asset: written from the template when missing,
// else brought up to date key by key, keeping whatever else the user put there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilo::binl {

inline constexpr char kRisShareName[] = "WIA_RIS_SHARE";
inline constexpr char kOemNicDir[] = "\\Drivers\\NIC";

struct SifValues {
  std::string computer;      // the computer name
  std::string relative;      // head directory below the TFTP root, e.g. WIA_RIS\xp_32
  std::string architecture;  // I386, IA64 or AMD64
};

// The whole template; every line ends with a tab, CR and LF.
std::string winnt_sif_template(const SifValues& v);
// "\\computer\WIA_RIS_SHARE\relative" and "\Device\LanmanRedirector\computer\WIA_RIS_SHARE\relative".
std::string sif_unc_path(const SifValues& v);
std::string sif_device_path(const SifValues& v);

// The new OemPnpDriversPath, or none when the value already lists \Drivers\NIC.
std::optional<std::string> oem_pnp_drivers_path(std::string_view current);

// The answer-file step on path, with its log lines. 0 done, -1 failed.
int write_or_edit_winnt_sif(const std::string& path, const SifValues& v);

}  // namespace quilo::binl
