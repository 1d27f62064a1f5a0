// NWA_PXE assets: a head directory below NWA_PXE described by QuiloAsset.inf, section
// PXEQUILO_MENU_ENTRY, turned into the asset file that the menus are built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binl/asset_file.h"
#include "platform/log_sink.h"
#include "platform/profile.h"

namespace quilo::binl {

inline constexpr char kAssetInfName[] = "QuiloAsset.inf";
inline constexpr char kAssetInfSection[] = "PXEQUILO_MENU_ENTRY";

// Replaces every $COMP_NAME$ and $HEAD_DIR$ (letter case ignored); other tokens stay.
std::string replace_tokens(std::string_view value, std::string_view computer, std::string_view head);

struct PxeDescription {
  std::string name;       // the asset key (at most 69 characters)
  std::string platform;   // the platform key (at most 23)
  PxeRecords records;     // tokens replaced in kernel and append values
  bool names_share = false;  // an append value names NWA_PXE_SHARE
};

// Reads the description; every fault is logged into log (inf_path names the file in the
// messages) and gives none. The older kernel/append/ipappend spelling fills the BIOS records
// with a warning.
std::optional<PxeDescription> read_pxe_description(const ProfileFile& inf, std::string_view head,
                                                   std::string_view computer,
                                                   const std::string& inf_path, LogList* log);

// Prepares the head directory head of the class directory class_dir: -1 not an asset or a fault (logged), 0 the asset file is
// current, 1 it was written anew. share_needed is set when a file written anew names
// NWA_PXE_SHARE.
int prepare_nwa_pxe(const std::string& class_dir, const std::string& head, const std::string& computer,
                    bool* share_needed);

}  // namespace quilo::binl
