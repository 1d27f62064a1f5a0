// The content stamp of a WIA_WDS asset: what, when it changes, makes the next run inject the
// boot image again and rebuild the asset header.
#pragma once

#include <cstdint>
#include <string>

#include "binl/wds_type.h"

namespace quilo::binl {

// CRC-32 of the head directory's path, XORed with: the find records and names of the *.wim
// files in it (type 2), of every entry below $OEM$\$Boot$\$1 (all types), the contents of
// the class-wide Unattend.ini (types 0 and 1) and the records and names of the files directly
// in the head directory (type 1).
uint32_t wds_content_stamp(const std::string& head_dir, const std::string& class_dir, const WdsKind& kind);

}  // namespace quilo::binl
