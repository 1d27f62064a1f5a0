/*
 * Builds and updates the per-platform menu.def under the TFTP root. gather_menu_assets walks the
 * class directories and turns each head directory into a MenuAsset through read_asset. create_menu
 * renders that list to a scratch file in temp_dir, and install_menu copies it over the menu only
 * when the bytes differ, keeping a .bak. edit_menu instead reads the existing menu, updates its
 * lines against the same asset list and writes it back.
 */
#include "binl/menu_file.h"

#include "binl/binl_files.h"
#include "binl/crc32.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// kScratch[0] is the scratch menu that create_menu writes; each cleanup deletes all four names.
constexpr const char* kScratch[] = {"quilo.menu.def.tmp", "quilo.default_wia_ris.tmp",
                                    "quilo.default_wia_wds.tmp", "quilo.default_nwa_pxe.tmp"};

void remove_scratch(const std::string& temp_dir) {
  for (const char* n : kScratch) remove_file(temp_dir + "/" + n);
}

// Heads whose names contain a space or '?' are skipped entirely.
bool valid_head_name(const std::string& name) {
  return name.find(' ') == std::string::npos && name.find('?') == std::string::npos;
}

// Reads one head directory's asset file for platform p into a.
void read_asset(const std::string& head_dir, Platform p, MenuAsset& a) {
  const std::string path = below(head_dir, std::string(kQuiloDirName) + "\\" + kAssetFileName);
  if (!file_exists(path)) return;
  a.has_file = true;
  std::vector<uint8_t> bytes;
  // The byte limit covers the header plus records for NwaPxe and only the header for the other
  // classes, which need nothing more.
  if (!read_file(path, &bytes, a.cls == AssetClass::NwaPxe ? kAssetHeaderSize + kMaxRecordBytes : kAssetHeaderSize)) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't load %s", path.c_str());
    // An unreadable file is marked load_failed while has_file stays true, so it differs from an
    // absent file.
    a.load_failed = true;
    return;
  }
  auto h = parse_asset_header(bytes);
  if (!h) return;  // shorter than a header: skipped
  a.name = h->name;
  a.platform_text = h->platform;
  a.fresh = h->fresh != 0;
  // WiaRis is listed only on Bios. WiaWds is listed on Bios through pxeboot.n12, and on EFI only
  // when the platform text contains x86 (Efi32) or AMD64 (Efi64) and bootmgfw.efi sits in the
  // head's Quilo directory. NwaPxe is listed when the chosen entry has a kernel.
  switch (a.cls) {
    case AssetClass::WiaRis:
      a.boot_path = std::string("WIA_RIS\\") + a.head + "\\_QUILO_\\startrom.n12";
      a.listed = p == Platform::Bios;
      break;
    case AssetClass::WiaWds:
      if (p == Platform::Bios) {
        a.boot_path = std::string("WIA_WDS\\") + a.head + "\\_QUILO_\\pxeboot.n12";
        a.listed = true;
      } else {
        const char* needs = p == Platform::Efi32 ? "x86" : "AMD64";
        a.boot_path = std::string("WIA_WDS\\") + a.head + "\\_QUILO_\\bootmgfw.efi";
        a.listed = ifind(a.platform_text, needs) != std::string_view::npos &&
                   file_exists(below(head_dir, std::string(kQuiloDirName) + "\\bootmgfw.efi"));
      }
      break;
    case AssetClass::NwaPxe: {
      auto records = parse_pxe_records(bytes);
      // Records that do not parse mark the asset bad_format and leave it unlisted.
      if (!records) {
        process_log().printf(kLogNotable, "BINL Err: Bad Format %s", path.c_str());
        a.bad_format = true;
        return;
      }
      a.pxe = pxe_entry(*records, p);
      a.listed = !a.pxe.kernel.empty();
      break;
    }
  }
}

}  // namespace

std::string menu_path(const std::string& root, Platform p) {
  return below(root, std::string("BM\\PXEQUILO\\") + kPlatformNames[static_cast<int>(p)] +
                         "\\pxequilo.cfg\\menu.def");
}

int gather_menu_assets(const std::string& root, Platform p, std::vector<MenuAsset>* out) {
  out->clear();
  // Walks the three classes by enum value 0..2, and gathers WiaRis only for Bios menus.
  for (int c = 0; c < 3; ++c) {
    const auto cls = static_cast<AssetClass>(c);
    if (cls == AssetClass::WiaRis && p != Platform::Bios) continue;
    const std::string class_dir = below(root, class_name(cls));
    const auto entries = find_entries(class_dir);
    for (const auto& e : entries) {
      if (!e.directory() || !valid_head_name(e.name)) continue;
      MenuAsset a;
      a.cls = cls;
      a.head = e.name;
      // off_ heads are still added to the list, but their asset file is not read.
      a.off = istarts_with(e.name, "off_");
      if (!a.off) {
        // A head whose off_ twin also exists, such as "abc" beside "off_abc", aborts the whole
        // gather with -1.
        for (const auto& twin : entries) {
          if (twin.directory() && twin.name.size() == e.name.size() + 4 && istarts_with(twin.name, "off_") &&
              iequals(std::string_view(twin.name).substr(4), e.name)) {
            process_log().printf(kLogNotable, "BINL Err: ABORT, \\%s contains both \"%s\" and its off_ version",
                                 class_name(cls), e.name.c_str());
            return -1;
          }
        }
        read_asset(class_dir + "/" + e.name, p, a);
      }
      out->push_back(std::move(a));
    }
  }
  return 0;
}

int install_menu(const std::string& new_file, const std::string& menu) {
  if (!file_exists(menu)) {
    if (!copy_file(new_file, menu)) {
      process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't Create %s", menu.c_str());
      return -1;
    }
    return 0;
  }
  std::vector<uint8_t> a, b;
  if (!read_file(new_file, &a)) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't Read %s", new_file.c_str());
    return -1;
  }
  if (!read_file(menu, &b)) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't Read %s", menu.c_str());
    return -1;
  }
  // Equal CRC and size count as unchanged, so the menu file is left as it is.
  if (crc32(a) == crc32(b) && a.size() == b.size()) return 0;
  const std::string bak = menu + ".bak";
  // A failed backup only warns, and the menu is still replaced.
  if (copy_file(menu, bak))
    process_log().printf(kLogNotable, "BINL Inf: Created\t\tOK, %s", bak.c_str());
  else
    process_log().printf(kLogNotable, "BINL Warn: Couldn't Create %s", bak.c_str());
  if (!write_file(menu, a.data(), a.size())) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't Create %s", menu.c_str());
    return -1;
  }
  process_log().printf(kLogNotable, "BINL Inf: Created\t\tOK, %s", menu.c_str());
  return 0;
}

int create_menu(const std::string& root, Platform p, const std::string& temp_dir) {
  const std::string menu = menu_path(root, p);
  const std::string scratch = temp_dir + "/" + kScratch[0];
  // Leftovers from an earlier run are cleared before anything is written.
  remove_scratch(temp_dir);
  std::vector<MenuAsset> assets;
  if (gather_menu_assets(root, p, &assets) != 0) {
    remove_scratch(temp_dir);
    return -1;
  }
  int count = 0;
  const std::string text = create_menu_text(p, assets, &count);
  if (!write_file(scratch, text.data(), text.size())) {
    process_log().printf(kLogNotable, "BINL Err: Creating %s", scratch.c_str());
    remove_scratch(temp_dir);
    return -1;
  }
  // With no assets a menu is still installed; only a warning is logged.
  if (count == 0) process_log().printf(kLogNotable, "BINL Warn: Quilo assets not found when creating %s", menu.c_str());
  const int r = install_menu(scratch, menu);
  remove_scratch(temp_dir);
  return r;
}

int edit_menu(const std::string& root, Platform p) {
  const std::string menu = menu_path(root, p);
  std::vector<uint8_t> bytes;
  if (!read_file(menu, &bytes)) {
    process_log().printf(kLogNotable, "BINL Err: \"rb\" opening %s", menu.c_str());
    return kEditFailed;
  }
  MenuLines lines = split_menu_lines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The title line is updated before the asset lines are edited.
  update_old_title(lines);
  std::vector<MenuAsset> assets;
  if (gather_menu_assets(root, p, &assets) != 0) return kEditFailed;
  const int r = edit_menu_lines(lines, assets);
  if (r == kEditFailed) {
    process_log().printf(kLogNotable, "BINL Err: Auto-Numbering %s", menu.c_str());
    return kEditFailed;
  }
  // Results other than kEditOk and kEditFailed are passed back without writing the file.
  if (r != kEditOk) return r;
  const std::string text = join_menu_lines(lines);
  if (!write_file(menu, text.data(), text.size())) {
    process_log().printf(kLogNotable, "BINL Err: writing to %s", menu.c_str());
    return kEditFailed;
  }
  return kEditOk;
}

}  // namespace quilo::binl
