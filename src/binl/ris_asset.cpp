#include "binl/ris_asset.h"

namespace quilo::binl {

// Not written yet: no WIA_RIS asset is prepared (-1: not an asset).
int prepare_ris_asset(const WindowsAssetInputs&) { return -1; }

}  // namespace quilo::binl
