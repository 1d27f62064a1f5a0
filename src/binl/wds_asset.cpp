/*
 * Prepares one WIA_WDS head directory so it can be booted over the network. boot_files runs first:
 * it creates the user-addition directories and their readmes, then extracts or copies pxeboot,
 * bootmgr, boot.sdi and bootmgfw.efi into the asset's Quilo directory. prepare_wds_asset then
 * compares the stored asset header's version and content stamp with the current ones, and
 * re-injects the boot image and rewrites the header when they differ. A change of computer name
 * only rewrites the header. The BCD store is rebuilt when it is missing, when a standalone asset
 * was rebuilt, or when the computer name changed.
 */
#include "binl/wds_asset.h"

#include "binl/bcd_store.h"
#include "binl/binl_files.h"
#include "binl/binl_texts.h"
#include "binl/bm_copies.h"
#include "binl/crc32.h"
#include "binl/wds_injection.h"
#include "binl/wds_stamp.h"
#include "binl/wds_type.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/path_layer.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Each readme text is prefixed with kReadmeBanner by readme() and written into its directory while
// boot_files runs.
const char kBoot1Readme[] =
    "$OEM$\\$Boot$\\$1: additions to the Windows PE boot image of this asset.\r\n\r\n"
    "Every file and (empty) directory below this directory is copied into the root\r\n"
    "of the asset's edited boot image (_QUILO_\\boot\\QuiloBoot.wim, or Quilo<name>.wim\r\n"
    "for a stand-alone WIM) at the next start of the BINL service, keeping its path:\r\n"
    "  $OEM$\\$Boot$\\$1\\Windows\\System32\\startnet.cmd -> \\Windows\\System32\\startnet.cmd\r\n\r\n"
    "Your own Windows\\System32\\Winpeshl.ini here replaces the generated one that\r\n"
    "starts the Quilo network client. Autounattend.xml and Unattend.xml at this level\r\n"
    "are never copied (they would start an unattended setup). At most about 200\r\n"
    "items are taken.\r\n";

const char kNicReadme[] =
    "$WinPEDriver$\\NIC: network drivers for Windows PE.\r\n\r\n"
    "Put the .inf, .sys and .cat files of network cards that Windows PE does not\r\n"
    "drive by itself here; they go into the boot image with the other additions.\r\n";

const char kSourcesOemReadme[] =
    "sources\\$OEM$: additions to the installed system (Windows setup copies them).\r\n\r\n"
    "  $1       copied to the system drive (C:\\)\r\n"
    "  $$       copied to the Windows directory (%WINDIR%)\r\n"
    "  $progs   copied to the Program Files directory\r\n"
    "  $docs    copied to the Documents and Settings (Users) directory\r\n";

const char kOemIndexReadme[] =
    "$OEM$: where this asset takes your additions from.\r\n\r\n"
    "  $OEM$\\$Boot$\\$1                  files for the Windows PE boot image\r\n"
    "  $OEM$\\$Boot$\\$1\\$WinPEDriver$\\NIC network drivers for Windows PE\r\n"
    "  sources\\$OEM$                    files for the installed system\r\n\r\n"
    "Each of these directories holds a QuiloReadme.txt with the details.\r\n";

void log_path(int level, const char* fmt, const std::string& path) {
  process_log().printf(level, fmt, path.c_str());
}

bool make_dir(const std::string& path) {
  if (make_directories(path)) return true;
  log_path(kLogNotable, "BINL Err: Creating %s", path);
  return false;
}

void readme(const std::string& dir, const char* body) {
  const std::string text = std::string(kReadmeBanner) + body;
  write_new_file(below(dir, "QuiloReadme.txt"), text.data(), text.size());
}

// The loose file, else the item by path from the boot WIM, else the items matching pattern;
// only when dest is missing. False when it is still missing.
bool make_boot_file(const std::string& dest, const std::string& loose, const std::string& wim,
                    const std::string& item, const char* pattern, const char* done_fmt) {
  // A dest that already exists short-circuits every source, so an existing file is never
  // re-extracted.
  if (file_exists(dest)) return true;
  // dest is split at its last '/'; extraction targets dir, and the file name is used to pick the
  // right match.
  const std::string dir = dest.substr(0, dest.rfind('/'));
  const std::string name = dest.substr(dest.rfind('/') + 1);
  bool ok = false;
  if (file_exists(loose)) {
    ok = copy_file(loose, dest);
  } else if (auto p = wim_extract_item(wim, item, dir)) {
    // The extracted item may land under a name other than dest, so it is renamed unless it is
    // already at dest.
    ok = *p == dest || ::rename(p->c_str(), dest.c_str()) == 0;
  } else {
    // The first match whose file name equals dest's name, ignoring case, is kept and renamed to
    // dest. Every other extracted match is deleted so no stray copies stay in dir.
    for (const auto& w : wim_extract_matching(wim, pattern, dir)) {
      if (!ok && iequals(w.substr(w.rfind('/') + 1), name)) {
        ok = w == dest || ::rename(w.c_str(), dest.c_str()) == 0;
      } else if (w != dest) {
        remove_file(w);
      }
    }
  }
  // Files in dir were created, renamed or removed above, so the path cache is cleared before
  // anyone looks them up again.
  path_cache_clear();
  if (ok) log_path(kLogNotable, done_fmt, dest);
  return ok;
}

// An existing target counts as success without copying; log_done adds a success line only after a
// real copy.
bool copy_if_missing(const std::string& from, const std::string& to, bool log_done) {
  if (file_exists(to)) return true;
  if (!copy_file(from, to)) {
    log_path(kLogNotable, "BINL Err: Copying %s", to);
    return false;
  }
  if (log_done) log_path(kLogNotable, "BINL Inf: Copied\t\tOK, %s ", to);
  return true;
}

// The boot-file step: -1, 0, or 1 when the central Microsoft boot manager was deployed.
int boot_files(const WindowsAssetInputs& in, const WdsKind& kind) {
  const std::string& h = in.head_dir;
  const std::string quilo = below(h, kQuiloDirName);
  const std::string boot1 = below(h, "$OEM$\\$Boot$\\$1");
  const std::string nic = below(h, "$OEM$\\$Boot$\\$1\\$WinPEDriver$\\NIC");
  // The || chain stops at the first directory that cannot be made.
  if (!make_dir(below(h, std::string(kQuiloDirName) + "\\boot")) || !make_dir(boot1) || !make_dir(nic)) return -1;
  readme(boot1, kBoot1Readme);
  readme(nic, kNicReadme);
  if (kind.type == WdsType::kInstall) {
    const std::string oem = below(h, "sources\\$OEM$");
    for (const char* sub : {"$1", "$$", "$progs", "$docs"})
      if (!make_dir(below(oem, sub))) return -1;
    readme(oem, kSourcesOemReadme);
    readme(below(h, "$OEM$"), kOemIndexReadme);
  }
  // Install assets keep their loose boot files under sources\, other kinds keep them at the head's
  // root. For example, loose("bootmgr.exe") is head\sources\bootmgr.exe for an install asset.
  auto loose = [&](const char* name) {
    return kind.type == WdsType::kInstall ? below(h, std::string("sources\\") + name) : below(h, name);
  };
  const std::string wim = wds_boot_wim(h, kind);

  const std::string pxeboot = quilo + "/pxeboot.n12";
  if (!make_boot_file(pxeboot, loose("pxeboot.n12"), wim, "2\\windows\\boot\\pxe\\pxeboot.n12", "\\\\pxeboot.n12$",
                      "BINL Inf: Expandd\tOK, %s")) {
    log_path(kLogNotable, "BINL Err: Expanding %s", pxeboot);
    return -1;
  }
  // The processor is read from the boot WIM after pxeboot exists; anything other than x86 or x64
  // aborts before bootmgr is placed.
  const uint32_t proc = wim_boot_processor(wim);
  if (proc != kProcX86 && proc != kProcX64) {
    log_path(kLogNotable, "BINL Err: Architecture is not x86/x64 %s", wim);
    return -1;
  }
  const std::string bootmgr = quilo + "/bootmgr.exe";
  if (!make_boot_file(bootmgr, loose("bootmgr.exe"), wim, "2\\windows\\boot\\pxe\\bootmgr.exe", "\\\\bootmgr.exe$",
                      "BINL Inf: Expandd\tOK, %s ")) {
    log_path(kLogNotable, "BINL Err: Expanding %s", bootmgr);
    return -1;
  }
  // Only install and legacy assets copy boot.sdi here, both into the asset's boot directory and
  // into the root's BM\MICROSOFT. A standalone asset gets its copy in prepare_wds_asset, and only
  // when its image was edited.
  if (kind.type == WdsType::kInstall || kind.type == WdsType::kLegacy) {
    const std::string sdi = below(h, kind.type == WdsType::kInstall ? "boot\\boot.sdi" : "boot.sdi");
    if (!copy_if_missing(sdi, below(quilo, "boot\\boot.sdi"), true)) return -1;
    if (!copy_if_missing(sdi, below(in.root, "BM\\MICROSOFT\\boot.sdi"), true)) return -1;
  }
  const std::string efi = quilo + "/bootmgfw.efi";
  if (!make_boot_file(efi, loose("bootmgfw.efi"), wim, "2\\Windows\\Boot\\EFI\\bootmgfw.efi", "\\\\bootmgfw.efi$",
                      "BINL Inf: Expandd\tOK, %s "))
    return 0;  // no EFI boot for this asset
  // The EFI manager is deployed centrally; its result (0 or 1) becomes the step's result.
  return deploy_from_wds_asset(in.root, efi, proc == kProcX64);
}

bool write_header(const std::string& path, const AssetHeader& h, const char* done_fmt) {
  const auto bytes = build_asset_header(h);
  if (!write_file(path, bytes.data(), bytes.size())) {
    log_path(kLogNotable, "BINL Err: Writing to %s", path);
    return false;
  }
  log_path(kLogNotable, done_fmt, path);
  return true;
}

// Takes the last '/' component of class_dir, which becomes the first element of the store's
// relative paths.
std::string class_name_of(const std::string& class_dir) { return class_dir.substr(class_dir.rfind('/') + 1); }

}  // namespace

// Returns -1 for a non-asset or any failure; otherwise it returns boot_files' result, so a 1 for a
// deployed boot manager reaches the caller.
int prepare_wds_asset(const WindowsAssetInputs& in) {
  const WdsKind kind = wds_asset_type(in.head_dir);
  if (kind.type == WdsType::kInvalid) return -1;
  const int result = boot_files(in, kind);
  if (result < 0) return -1;

  const uint32_t stamp = wds_content_stamp(in.head_dir, in.class_dir, kind);
  const std::string quilo = below(in.head_dir, kQuiloDirName);
  const std::string asset_path = below(quilo, kAssetFileName);
  InjectionInputs inj{in.head_dir, in.class_dir, kind, in.temp_dir, in.archive};
  // The name is cut to kSizeComputer - 1 characters before it is compared with the header. If
  // kSizeComputer were 16, a 20-character name would be stored and compared as its first 15.
  const std::string computer = in.computer.substr(0, kSizeComputer - 1);

  std::vector<uint8_t> old;
  std::optional<AssetHeader> h;
  // Only kAssetHeaderSize bytes are read; an unreadable or unparsable file is treated as having no
  // header and is built fresh.
  if (read_file(asset_path, &old, kAssetHeaderSize)) h = parse_asset_header(old);
  // -2 marks that injection did not run, which keeps the standalone clean-up below from acting.
  int injected = -2;  // not run
  bool rebuilt = false, computer_changed = false;
  if (!h) {
    // The image is injected before the header is written: a failed injection leaves no
    // header with the new stamp behind, so the next run tries again.
    AssetHeader fresh;
    if (!wds_header_fields(in.head_dir, in.head, kind, &fresh)) return -1;
    fresh.stamp = stamp;
    fresh.computer = computer;
    injected = inject_boot_image(inj);
    if (injected < 0) return -1;
    if (!write_header(asset_path, fresh, "BINL Inf: Created\t\tOK, %s")) return -1;
    rebuilt = true;
  } else {
    bool changed = false;
    // A version or stamp mismatch forces re-injection and resets the header's record and driver
    // counters to zero.
    if (h->version != kAssetVersion || h->stamp != stamp) {
      injected = inject_boot_image(inj);
      if (injected < 0) return -1;
      if (!wds_header_fields(in.head_dir, in.head, kind, &*h)) return -1;
      h->version = kAssetVersion;
      h->first_record = 0;
      h->driver_count = 0;
      h->oem_drivers = 0;
      h->fresh = 0;
      h->stamp = stamp;
      changed = rebuilt = true;
    }
    // A name change alone skips re-injection but still rewrites the header and forces the store to
    // be rebuilt.
    if (h->computer != computer) {
      h->computer = computer;
      changed = computer_changed = true;
    }
    // Both kinds of change are saved with a single header write.
    if (changed && !write_header(asset_path, *h, "BINL Inf: Updated\tOK, %s")) return -1;
  }

  const std::string boot_dir = below(quilo, "boot");
  const bool standalone = kind.type == WdsType::kStandalone;
  // When injection ran on a standalone asset, a positive count means an edited WIM exists and
  // needs its own boot.sdi. Zero means nothing was injected, so any stale edited WIM and its
  // boot.sdi are removed and the store points at the originals.
  if (standalone && injected >= 0) {
    if (injected > 0) {
      if (!copy_if_missing(below(in.head_dir, "boot.sdi"), below(boot_dir, "boot.sdi"), true)) return -1;
    } else {
      remove_file(below(boot_dir, "Quilo" + kind.wim_name));
      remove_file(below(boot_dir, "Boot.sdi"));
    }
  }

  const std::string store = below(boot_dir, "bcd");
  if (!file_exists(store) || (rebuilt && standalone) || computer_changed) {
    // Store paths are relative to the root and separated by backslashes, for example \Win10\x64
    // for class Win10 and head x64.
    const std::string head_rel = "\\" + class_name_of(in.class_dir) + "\\" + in.head;
    std::string wim_rel, sdi_rel;
    if (!standalone) {
      wim_rel = head_rel + "\\_QUILO_\\boot\\QuiloBoot.wim";
      sdi_rel = head_rel + "\\_QUILO_\\boot\\boot.sdi";
    } else if (file_exists(below(boot_dir, "Quilo" + kind.wim_name))) {
      wim_rel = head_rel + "\\_QUILO_\\boot\\Quilo" + kind.wim_name;
      sdi_rel = head_rel + "\\_QUILO_\\boot\\boot.sdi";
    } else {
      wim_rel = head_rel + "\\" + kind.wim_name;
      // Takes the part of the resolved boot.sdi path after head_dir and its separator.
      sdi_rel = head_rel + "\\" + below(in.head_dir, "boot.sdi").substr(in.head_dir.size() + 1);
    }
    if (build_asset_store(store, wim_rel, share_option_text(in.computer, in.head), sdi_rel) != 0) {
      log_path(kLogNotable, "BINL Err: Creating %s", store);
      return -1;
    }
    log_path(kLogNotable, "BINL Inf: Created\t\tOK, %s ", store);
  }
  return result;
}

}  // namespace quilo::binl
