// What a WIA_WDS head directory holds (its WDS asset type) and the asset-header fields that
// describe it: from PRODSPEC.INI and BIOSINFO.INF (legacy installs) or from the WIM's XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binl/asset_file.h"
#include "formats/wim_image.h"

namespace quilo::binl {

enum class WdsType : int {
  kInstall = 0,     // boot\bcd, boot\boot.sdi, sources\boot.wim and install.wim or install.esd
  kLegacy = 1,      // AMD64, IA64 or I386 with boot.sdi and boot.wim beside it
  kStandalone = 2,  // boot.sdi and exactly one *wim file
  kInvalid = 3,
};

struct WdsKind {
  WdsType type = WdsType::kInvalid;
  std::string wim_name;  // kStandalone: the WIM's name as found in the head directory
};

// The type of head directory head_dir (a POSIX path).
WdsKind wds_asset_type(const std::string& head_dir);

// The boot WIM of each type (empty for kInvalid).
std::string wds_boot_wim(const std::string& head_dir, const WdsKind& kind);

// "%s%s%s%s%s%s" of a processor set: "-", "x86", " & ", "AMD64", " & ", "IA64".
std::string wds_platform_text(uint32_t processors);

// The longest common beginning of the names, trimmed of surrounding blanks.
std::string common_name(const std::vector<std::string>& names);

struct WimHeaderFields {
  std::string name, platform, os_version;
};
// An install WIM (type 0): common name, union of processors, version when all images agree.
WimHeaderFields install_wim_fields(const WimInfo& info);
// The boot image of a stand-alone WIM (type 2): its name, or head when that is empty or names
// Windows PE; its processor; its version.
WimHeaderFields boot_image_fields(const WimInfo& info, const std::string& head);

// Fills the description fields of h (platform, name, version, localization, service pack,
// DriverVer) for the type; false after logging why when they cannot be read.
bool wds_header_fields(const std::string& head_dir, const std::string& head, const WdsKind& kind, AssetHeader* h);

}  // namespace quilo::binl
