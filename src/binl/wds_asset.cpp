#include "binl/wds_asset.h"

namespace quilo::binl {

// Not written yet: no WIA_WDS asset is prepared (-1: not an asset).
int prepare_wds_asset(const WindowsAssetInputs&) { return -1; }

}  // namespace quilo::binl
