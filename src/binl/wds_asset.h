// WIA_WDS head directories: the asset type, the boot files, the injection of the network
// client and the user's additions into a copy of the boot image, the asset file and store.
#pragma once

#include "binl/asset_inputs.h"

namespace quilo::binl {

// Prepares one WIA_WDS head directory (its type decided inside). -1 when it is not an asset or
// failed, 0 when done or current, 1 when the central Microsoft boot manager was deployed.
int prepare_wds_asset(const WindowsAssetInputs& in);

}  // namespace quilo::binl
