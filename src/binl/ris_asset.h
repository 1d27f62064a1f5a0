// WIA_RIS head directories: platform, boot files, winnt.sif, and the asset file with one driver
// record per PCI network adapter that the asset's INF files drive.
#pragma once

#include "binl/asset_inputs.h"

namespace quilo::binl {

// Prepares one WIA_RIS head directory. 0 when done or current, -1 when it is not an asset or
// failed (never 1).
int prepare_ris_asset(const WindowsAssetInputs& in);

}  // namespace quilo::binl
