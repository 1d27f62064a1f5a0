// The Microsoft EFI boot manager copies BM\MICROSOFT\EFI32|EFI64\bootmgfw.efi (working copy)
// and bootmgfw.efi.org (pristine reference): upkeep at the start of every run, and deployment
// from a WIA_WDS asset.
#pragma once

#include <string>

namespace quilo::binl {

// Copy maintenance for EFI64 then EFI32 in the given boot-manager mode. True when the run's
// changed flag is to be set (mode 2 with a pristine working copy).
bool bm_copy_maintenance(const std::string& root, int bm_mode);

// Deploys an asset's bootmgfw.efi (asset_copy, a POSIX path) as the central copy of the x86
// (EFI32) or x64 (EFI64) platform. 1 when the central copies were written, else 0.
int deploy_from_wds_asset(const std::string& root, const std::string& asset_copy, bool x64);

}  // namespace quilo::binl
