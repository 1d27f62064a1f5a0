/*
 * The BINL preparation run. binl_prepare checks the preconditions, creates the BM layout, F1
 * screens and EULA, maintains the boot-manager copies, scans the three asset classes through
 * scan_class, and compares the repository stamp with astamp.dat. It then creates or edits the
 * three menus, rebuilds the EFI menu stores, unpacks the loaders into held, and loads the NIC
 * driver database. Results collect in a RunOutcome that the service thread applies to the DHCP
 * tables through refresh_boot_tables and clear_missing_slots. Because the stamp mixes the menus'
 * CRCs with the scanned asset records, a change in either marks the run as changed and leads to
 * menu edits.
 */
#include "binl/binl_run.h"

#include <sys/stat.h>

#include "binl/bcd_store.h"
#include "binl/binl_files.h"
#include "binl/bm_copies.h"
#include "binl/binl_texts.h"
#include "binl/crc32.h"
#include "binl/menu_file.h"
#include "binl/nic_database.h"
#include "binl/nwa_pxe_asset.h"
#include "binl/ris_asset.h"
#include "binl/testshare.h"
#include "binl/wds_asset.h"
#include "binl/wds_type.h"
#include "platform/find_data.h"
#include "platform/path_layer.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// The first three entries are directories named pxequilo.cfg (each later gets an F1 file inside);
// all five are created with make_directories.
const char* const kBmDirs[] = {
    "BM\\PXEQUILO\\BIOS\\pxequilo.cfg", "BM\\PXEQUILO\\EFI32\\pxequilo.cfg",
    "BM\\PXEQUILO\\EFI64\\pxequilo.cfg", "BM\\MICROSOFT\\EFI32", "BM\\MICROSOFT\\EFI64",
};

void log_text(int level, const char* fmt, const std::string& arg) {
  process_log().printf(level, fmt, arg.c_str());
}

// Quilo.tmp and Quilo1.tmp to Quilo8.tmp; removed before the scans and again at the end, so
// scratch left by an earlier run is not reused.
void remove_run_scratch(const std::string& temp_dir) {
  remove_file(temp_dir + "/Quilo.tmp");
  for (int i = 1; i <= 8; ++i) remove_file(temp_dir + strprintf("/Quilo%d.tmp", i));
}

int prepare_windows_asset(AssetClass c, const WindowsAssetInputs& in) {
  // Any class other than WIA_RIS goes to the WDS preparer; scan_class passes only WIA_RIS or
  // WIA_WDS here.
  return c == AssetClass::WiaRis ? prepare_ris_asset(in) : prepare_wds_asset(in);
}

}  // namespace

uint32_t repository_stamp(const std::string& root, uint32_t scan_stamp) {
  // XOR makes the order of the terms irrelevant.
  return crc32_file(menu_path(root, Platform::Efi64)) ^ crc32_file(menu_path(root, Platform::Efi32)) ^
         crc32_file(menu_path(root, Platform::Bios)) ^ scan_stamp;
}

// cls indexes counts and share_needed as 0 WIA_RIS, 1 WIA_WDS, 2 NWA_PXE. The readme is written
// create-new, so an existing readme is never replaced.
int scan_class(const RunInputs& in, int cls, RunOutcome* out) {
  const std::string& root = in.root;
  const std::string& computer = in.computer;
  const auto c = static_cast<AssetClass>(cls);
  std::string class_dir = below(root, class_name(c));
  make_directories(class_dir);
  const std::string readme = class_readme(c);
  write_new_file(below(class_dir, "QuiloReadme.txt"), readme.data(), readme.size());
  int result = 0;
  for (const auto& e : find_entries(class_dir)) {
    if (!e.directory()) continue;
    const std::string dir = class_dir + "/" + e.name;
    // This test runs before the character check, so a switched-off directory with a space is
    // skipped without a log line.
    if (istarts_with(e.name, "off_")) continue;
    if (e.name.find(' ') != std::string::npos || e.name.find('?') != std::string::npos) {
      log_text(kLogNotable, "BINL Err: Head dir \"%s\" contains spaces and/or invalid characters; Skipped", dir);
      continue;
    }
    int r;
    if (c == AssetClass::NwaPxe) {
      bool share = false;
      r = prepare_nwa_pxe(class_dir, e.name, computer, &share);
      if (share) out->share_needed[cls] = true;
    } else {
      WindowsAssetInputs w;
      w.root = root;
      w.class_dir = class_dir;
      w.head = e.name;
      w.head_dir = dir;
      w.computer = computer;
      w.temp_dir = in.temp_dir;
      w.bm_mode = in.bm_mode;
      w.archive = in.archive;
      r = prepare_windows_asset(c, w);
      // Windows setup of an install tree maps WIA_WDS_SHARE.
      if (c == AssetClass::WiaWds && r >= 0 && wds_asset_type(dir).type == WdsType::kInstall)
        out->share_needed[cls] = true;
    }
    // Only results 0 and 1 enter the scan stamp; any other result leaves it unchanged and does not
    // affect result.
    if (r == 0 || r == 1) {
      // The record after preparation: what the directory itself shows, not its content.
      if (auto rec = find_record_of(dir)) {
        const auto b = find_record_bytes(*rec);
        out->scan_stamp ^= crc32(b) ^ crc32(e.name);
      }
      if (r == 1) result = 1;
    }
    // Counted whatever r was: only the presence of _QUILO_\QuiloBINL.dat matters.
    if (file_exists(below(dir, std::string(kQuiloDirName) + "\\" + kAssetFileName))) ++out->counts[cls];
  }
  // WIA_RIS needs its share as soon as one asset has its asset file.
  if (c == AssetClass::WiaRis && out->counts[cls] > 0) out->share_needed[cls] = true;
  return result;
}

int binl_prepare(const RunInputs& in, HeldFiles& held, RunOutcome* out) {
  *out = RunOutcome{};
  // All three soft preconditions are logged before returning, so one run reports every one that
  // failed; the root check returns at once.
  bool abort = false;
  if (!in.tftp_enabled) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Quilo's TFTP service is Off");
    abort = true;
  }
  if (in.computer.empty()) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't get Quilo's computer name");
    abort = true;
  }
  if (in.temp_dir.empty()) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't get TEMP/TMP environment variable");
    abort = true;
  }
  // Nothing is written when a precondition failed: the layout checks only look then.
  if (!directory_exists(in.root)) {
    log_text(kLogNotable, "BINL Err: ABORT, Cannot access TFTP root %s", in.root);
    return -1;
  }
  if (abort) return -1;
  for (const char* d : kBmDirs) {
    if (!make_directories(below(in.root, d))) {
      process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't create BM directories");
      return -1;
    }
  }
  // The F1 files are create-new, so existing screens are kept.
  for (int p = 0; p < 3; ++p) {
    const std::string f1 = below(in.root, std::string("BM\\PXEQUILO\\") + kPlatformNames[p] + "\\pxequilo.cfg\\F1");
    write_new_file(f1, f1_screen().data(), f1_screen().size());  // a failure here is ignored
  }
  const std::string eula = below(in.root, "QuiloEULA.txt");
  // An existing EULA is never rewritten; only a missing one that cannot be created aborts.
  if (!file_exists(eula) && !write_new_file(eula, eula_text().data(), eula_text().size())) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't create Quilo EULA");
    return -1;
  }
  remove_run_scratch(in.temp_dir);
  process_log().printf(kLogNotable, "BINL Inf: Preparation/Maintenance procedures \"Start\"\t**");

  // changed starts from the boot-manager maintenance and is ORed with each class scan that
  // returned 1.
  out->changed = bm_copy_maintenance(in.root, in.bm_mode);
  for (int c = 0; c < 3; ++c)
    if (scan_class(in, c, out) == 1) out->changed = true;

  const std::string astamp = below(in.root, "astamp.dat");
  auto write_stamp = [&](uint32_t stamp) {
    // Little-endian: 0x12345678 is written as 78 56 34 12.
    const uint8_t b[4] = {static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                          static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)};
    if (!write_file(astamp, b, 4)) log_text(kLogNotable, "BINL Err: Writing to %s", astamp);
  };
  out->stamp = repository_stamp(in.root, out->scan_stamp);
  {
    std::vector<uint8_t> old;
    const bool same = read_file(astamp, &old, 4) && old.size() == 4 &&
                      (old[0] | old[1] << 8 | old[2] << 16 | static_cast<uint32_t>(old[3]) << 24) == out->stamp;
    if (!same) {
      write_stamp(out->stamp);
      out->changed = true;
    }
  }

  // A missing menu is created; an existing one is edited only when something changed.
  // menus_touched is not reset per platform, so a menu touched in an earlier iteration also forces
  // the store rebuild of each later EFI platform.
  for (int p = 0; p < 3; ++p) {
    const auto platform = static_cast<Platform>(p);
    const std::string menu = menu_path(in.root, platform);
    if (!file_exists(menu)) {
      if (create_menu(in.root, platform, in.temp_dir) != 0) {
        log_text(kLogNotable, "BINL Err: creating %s", menu);
        // The partial menu is deleted so the next run creates it again.
        remove_file(menu);
        return -1;
      }
      log_text(kLogNotable, "BINL Inf: Created\t\tOK, %s", menu);
      out->menus_touched = true;
    } else if (out->changed) {
      const int r = edit_menu(in.root, platform);
      // An internal edit error keeps the menu so it can be sent; any other failure deletes it.
      if (r == kEditInternal) {
        log_text(kLogNotable, "BINL Err: Updating %s", menu);
        log_text(kLogNotable, "BINL Err: Please send to the developer: %s", menu);
        return -1;
      }
      if (r != kEditOk) {
        log_text(kLogNotable, "BINL Err: Updating %s", menu);
        remove_file(menu);
        return -1;
      }
      log_text(kLogNotable, "BINL Inf: Edited\t\t\tOK, %s", menu);
      out->menus_touched = true;
    }
    if (platform != Platform::Bios) {
      const std::string store = below(in.root, std::string("BM\\MICROSOFT\\") + kPlatformNames[p] + "\\bcd");
      if (out->menus_touched || !file_exists(store)) {
        MenuStoreInputs m{in.root, menu, store, in.temp_dir, in.computer, in.bm_mode};
        bool stylesheet_failed = false;
        const int r = build_menu_store(m, &stylesheet_failed);
        // All three slots are marked, whichever EFI platform's edit failed.
        if (stylesheet_failed)
          for (int s : {6, 7, 9}) out->missing_slots[s] = true;
        if (r != 0) {
          log_text(kLogNotable, "BINL Err: Updating %s", store);
          return -1;
        }
      }
    }
  }
  // The stamp includes the menus' CRCs, so it is rewritten after any menu change; otherwise the
  // next run would find a mismatch and edit again.
  if (out->menus_touched) {
    out->stamp = repository_stamp(in.root, out->scan_stamp);
    write_stamp(out->stamp);
  }

  if (unpack_and_hold(in.archive, in.root, held) != 0) {
    process_log().printf(kLogNotable, "BINL Err: Extracting BM components");
    return -1;
  }
  if (in.bm_mode == 2 || in.bm_mode == 3) {
    static const struct {
      const char* path;
      int slots[2];
    } kManagers[] = {{"BM\\MICROSOFT\\EFI32\\bootmgfw.efi", {6, 6}}, {"BM\\MICROSOFT\\EFI64\\bootmgfw.efi", {7, 9}}};
    for (const auto& m : kManagers) {
      const std::string path = below(in.root, m.path);
      if (file_exists(path)) continue;
      log_text(kLogNotable, "BINL Warn: Unavailable Boot Manager %s", path);
      for (int s : m.slots) out->missing_slots[s] = true;
    }
  }
  // counts[0] is the WIA_RIS asset count.
  out->database_loaded = load_driver_database(in.root, in.computer, out->counts[0]) == 0;
  const ShareTestInputs share{in.root};
  for (int s = 0; s < 3; ++s)
    if (out->share_needed[s]) test_share(s, share);
  remove_run_scratch(in.temp_dir);
  process_log().printf(kLogNotable, "BINL Inf: Preparation/Maintenance procedures \"End\"\t\t**");
  return 0;
}

void refresh_boot_tables(const std::string& root, dhcp::BootFileEntry* boot_files,
                         dhcp::BootFileEntry* option67) {
  for (int slot = 0; slot < dhcp::kArchSlots; ++slot) {
    dhcp::BootFileEntry& b = boot_files[slot];
    if (!b.declared) continue;
    size_t n = 0;
    while (n < sizeof b.name && b.name[n]) ++n;
    const auto resolved = resolve_below_root(root, std::string_view(b.name, n));
    struct stat st;
    // A slot exists only with a non-empty name that resolves inside root to a regular file.
    const bool exists = n > 0 && resolved.inside && ::stat(resolved.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    b.exists = exists ? 1 : 0;
    // Rounded up to 512-byte blocks: 1000 bytes give 2, 512 give 1. A missing file keeps its old
    // block count.
    if (exists) b.blocks = static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) + 511) / 512);
    dhcp::BootFileEntry& o = option67[slot];
    if (o.declared) {
      // exists is always copied; blocks only when the file exists.
      o.exists = b.exists;
      if (exists) o.blocks = b.blocks;
    }
  }
}

void clear_missing_slots(const RunOutcome& out, dhcp::BootFileEntry* boot_files) {
  for (int s = 0; s < dhcp::kArchSlots; ++s)
    if (out.missing_slots[s]) boot_files[s].exists = 0;
}

}  // namespace quilo::binl
