// The BINL run: one pass that checks the preconditions, lays out the boot-manager directories,
// prepares the assets of the three classes, keeps the repository stamp, creates or edits the
// menus, and unpacks and holds the menu loaders. The service thread (binl_service) wraps it
// with the start delay, the in-progress count and the wait for the stop event.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "binl/bm_archive.h"
#include "records/dhcp_settings_record.h"

namespace quilo::binl {

struct RunInputs {
  std::string root;          // TFTP root, without a trailing slash
  bool tftp_enabled = true;  // bit 0 of QUILO_Services
  std::string computer;      // computer name (empty: cannot be had)
  std::string temp_dir;      // scratch files go here
  int bm_mode = 1;           // DHCP_BINL_BM_Mode, 1 to 3
  std::span<const uint8_t> archive;  // the boot-manager archive
};

struct RunOutcome {
  bool changed = false;        // an asset, the stamp or the boot-manager copies changed
  bool menus_touched = false;  // a menu was created or edited
  int counts[3] = {0, 0, 0};   // assets with an asset file: WIA_RIS, WIA_WDS, NWA_PXE
  bool share_needed[3] = {false, false, false};
  uint32_t scan_stamp = 0;     // S: the XOR of the three class scans
  uint32_t stamp = 0;          // the repository stamp written or found
  // Boot-manager modes 2 and 3: architecture slots whose Microsoft boot manager is missing
  // (6 for EFI32; 7 and 9 for EFI64), to be marked missing in the boot-file table.
  bool missing_slots[dhcp::kArchSlots] = {};
  bool database_loaded = false;  // the NIC driver database is ready: NCQs may be answered
};

// Runs steps from the preconditions to the "End" line. 0 when the run completed, -1 when it
// aborted (the reason is logged). held receives the open loaders.
int binl_prepare(const RunInputs& in, HeldFiles& held, RunOutcome* out);

// The repository stamp: CRC of the EFI64, EFI32 and BIOS menus XOR the scan stamp.
uint32_t repository_stamp(const std::string& root, uint32_t scan_stamp);

// Scans one class directory (writing its readme first): prepares each valid head directory
// that is not switched off and folds those that gave 0 or 1 into the scan stamp. Returns the
// combined result (1 when any preparation wrote something the menus show).
int scan_class(const RunInputs& in, int cls, RunOutcome* out);

// Refreshes the exists flag and size of every declared boot-file slot from the files below root,
// and copies them into the declared option-67 slots.
void refresh_boot_tables(const std::string& root, dhcp::BootFileEntry* boot_files,
                         dhcp::BootFileEntry* option67);
// Clears the exists flag of the slots the run found without a Microsoft boot manager.
void clear_missing_slots(const RunOutcome& out, dhcp::BootFileEntry* boot_files);

}  // namespace quilo::binl
