/*
 * Keeps the two Microsoft boot-manager copies of each EFI platform consistent: the working
 * bootmgfw.efi and its .org reference. probe records existence, mode, the owner write bit, the PE
 * fixed file version and whether the "MUI" resource still marks the file unedited. maintain uses
 * these to recover a missing reference, to refresh a stale one, and in mode 3 to rebuild the
 * working copy from the reference. deploy_from_wds_asset writes both copies from an asset when the
 * working copy is absent or older.
 */
#include "binl/bm_copies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "binl/binl_files.h"
#include "platform/log_sink.h"
#include "formats/pe_resources.h"
#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

// What copy maintenance knows of one copy. Read-only is the owner write bit.
struct CopyState {
  bool exists = false;
  bool pristine = false;
  bool read_only = false;
  mode_t mode = 0644;
  // 0 when the file does not load as a PE image or carries no fixed file version.
  uint64_t version = 0;
};

CopyState probe(const std::string& path) {
  CopyState c;
  struct stat st;
  // A missing path or a non-regular file leaves every field at its default, so exists is false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return c;
  c.exists = true;
  c.mode = st.st_mode & 07777;
  c.read_only = !(st.st_mode & S_IWUSR);
  if (auto image = pe::Image::load(path)) {
    // Editing the stylesheet deletes this resource: its presence marks the unedited file.
    c.pristine = image->has(pe::ResId::text("MUI"), pe::ResId::number(1));
    c.version = pe::fixed_file_version(*image).value_or(0);
  }
  return c;
}

void log_path(int level, const char* fmt, const std::string& path) { process_log().printf(level, fmt, path.c_str()); }

// Normal attributes: readable and writable by the owner.
void clear_attributes(const std::string& path) { ::chmod(path.c_str(), 0644); }

std::string manager_path(const std::string& root, const char* platform, const char* suffix = "") {
  return below(root, std::string("BM\\MICROSOFT\\") + platform + "\\bootmgfw.efi" + suffix);
}

void maintain(const std::string& root, const char* platform, int bm_mode, bool* changed) {
  const std::string w_path = manager_path(root, platform);
  const std::string r_path = manager_path(root, platform, ".org");
  CopyState w = probe(w_path), r = probe(r_path);

  // A working copy without a reference: an unedited one becomes the reference, while an edited one
  // cannot be restored from anything, so it is deleted and treated as absent from here on.
  if (w.exists && !r.exists) {
    if (w.pristine) {
      if (copy_file(w_path, r_path)) {
        clear_attributes(r_path);
        log_path(kLogNotable, "BINL Warn: Recovering erased %s", r_path);
        r = probe(r_path);
      } else {
        log_path(kLogNotable, "BINL Err: Copying %s", r_path);
      }
    } else {
      clear_attributes(w_path);
      remove_file(w_path);
      log_path(kLogNotable, "BINL Warn: Original missing, deleting %s", w_path);
      w = CopyState{};
    }
  }
  // The reference is refreshed from an unedited working copy when its version is lower, or when it
  // is higher but the working copy's owner write bit is clear; a reference newer than a writable
  // working copy is kept.
  if (w.exists && r.exists && w.pristine &&
      (r.version < w.version || (w.version < r.version && w.read_only))) {
    if (copy_file(w_path, r_path)) {
      clear_attributes(r_path);
      log_path(kLogNotable, "BINL Warn: Updating %s", r_path);
      r = probe(r_path);
    } else {
      log_path(kLogNotable, "BINL Err: Copying %s", r_path);
    }
  }
  // Mode 3 returns from this branch in every case, so the mode 2 check below never applies to it.
  if (bm_mode == 3) {
    if (!r.exists || !r.pristine) return;
    if (!w.exists || !w.pristine) {
      if (!copy_file(r_path, w_path)) {
        log_path(kLogNotable, "BINL Err: Copying %s", w_path);
        return;
      }
      if (w.exists) {
        ::chmod(w_path.c_str(), w.mode);
        log_path(kLogNotable, "BINL Inf: BM_mode=3, updating %s", w_path);
      } else {
        log_path(kLogNotable, "BINL Inf: BM_mode=3, recreating missing %s", w_path);
      }
    }
    return;
  }
  // Edited working copies and other modes leave the flag unchanged.
  if (bm_mode == 2 && w.exists && w.pristine) *changed = true;
}

// Readable and writable, as an open for both would find it.
bool read_write(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IWUSR)) return false;
  return static_cast<bool>(UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
}

uint64_t version_of(const std::string& path) {
  auto image = pe::Image::load(path);
  return image ? pe::fixed_file_version(*image).value_or(0) : 0;
}

// Takes the i-th 16-bit field from the top of a packed four-part version, so 0x0006000200010003
// prints as 6.2.1.3.
int part(uint64_t v, int i) { return static_cast<int>((v >> (48 - 16 * i)) & 0xFFFF); }

}  // namespace

// EFI64 is maintained before EFI32, and either call may set the flag.
bool bm_copy_maintenance(const std::string& root, int bm_mode) {
  bool changed = false;
  maintain(root, "EFI64", bm_mode, &changed);
  maintain(root, "EFI32", bm_mode, &changed);
  return changed;
}

int deploy_from_wds_asset(const std::string& root, const std::string& asset_copy, bool x64) {
  const char* platform = x64 ? "EFI64" : "EFI32";
  const std::string c_path = manager_path(root, platform);
  const uint64_t va = version_of(asset_copy);
  if (!file_exists(c_path)) {
    if (!copy_file(asset_copy, c_path)) {
      log_path(kLogNotable, "BINL Err: Copying %s", c_path);
      return 0;
    }
    process_log().printf(kLogNotable, "BINL Inf: Copied\t\tOK %s %d.%d.%d.%d", c_path.c_str(), part(va, 0),
                         part(va, 1), part(va, 2), part(va, 3));
  } else {
    // An existing working copy is replaced only when it is writable, both versions are known and
    // the asset's version is strictly higher; otherwise nothing is touched and 0 comes back.
    if (!read_write(c_path)) return 0;
    const uint64_t vc = version_of(c_path);
    if (va == 0 || vc == 0 || vc >= va) return 0;
    // The previous working copy goes to .bak first, and a failed backup does not stop the update.
    copy_file(c_path, manager_path(root, platform, ".bak"));
    if (!copy_file(asset_copy, c_path)) {
      log_path(kLogNotable, "BINL Err: Updating %s", c_path);
      return 0;
    }
    process_log().printf(kLogNotable, "BINL Inf: Updated\tOK %s %d.%d.%d.%d from %d.%d.%d.%d", c_path.c_str(),
                         part(va, 0), part(va, 1), part(va, 2), part(va, 3), part(vc, 0), part(vc, 1), part(vc, 2),
                         part(vc, 3));
  }
  // After every successful working-copy write the reference is also written from the asset, and 1
  // is returned whether or not that copy succeeds.
  const std::string org = manager_path(root, platform, ".org");
  if (copy_file(asset_copy, org)) {
    log_path(kLogNotable, "BINL Inf: Copied\t\tOK %s", org);
  } else {
    log_path(kLogNotable, "BINL Err: Copying %s", org);
  }
  return 1;
}

}  // namespace quilo::binl
