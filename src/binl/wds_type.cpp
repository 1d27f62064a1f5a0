/*
 * Classifies a WIA_WDS head directory by which files and directories exist, and fills the
 * asset-header fields for that type. The install layout is checked first, then the legacy layout,
 * then a single WIM beside boot.sdi. For legacy assets, wds_header_fields reads PRODSPEC.INI and
 * BIOSINFO.INF under the first architecture directory found. For the other types it reads WIM
 * metadata with read_wim_info and summarizes it through install_wim_fields or boot_image_fields.
 * Each failure is logged as a notable line and returned as false.
 */
#include "binl/wds_type.h"

#include <cstdlib>

#include "binl/binl_files.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Only the last three characters are compared, with iequals, so "boot.WIM" matches, and so does a
// name like "mywim" that has no dot.
bool ends_with_wim(const std::string& name) {
  return name.size() >= 3 && iequals(std::string_view(name).substr(name.size() - 3), "wim");
}

// Empty when either part is negative; for example (6, 1) gives "6.1".
std::string version_text(int major, int minor) {
  return major >= 0 && minor >= 0 ? strprintf("%d.%d", major, minor) : std::string();
}

bool legacy_fields(const std::string& head_dir, AssetHeader* h) {
  // Searched in this order, and the first existing directory wins and sets the platform: an AMD64
  // folder gives "NTamd64". When none exists, dir stays empty and platform stays as the caller
  // cleared it.
  static const char* const kDirs[][2] = {{"AMD64", "NTamd64"}, {"IA64", "NTia64"}, {"I386", "NTx86"}};
  std::string dir;
  for (const auto& d : kDirs) {
    const std::string p = below(head_dir, d[0]);
    if (directory_exists(p)) {
      dir = p;
      h->platform = d[1];
      break;
    }
  }
  const std::string prodspec = below(dir, "PRODSPEC.INI");
  ProfileFile ps;
  if (!file_exists(prodspec) || !ps.load(prodspec)) {
    process_log().printf(kLogNotable, "BINL Err: Cannot create WIA; Couldn't find %s", prodspec.c_str());
    return false;
  }
  // A missing key becomes "-" instead of a failure.
  h->name = ps.get(kProductSection, "Product").value_or("-");
  h->localization = ps.get(kProductSection, "Localization").value_or("-");
  h->service_pack = ps.get(kProductSection, "ServicePackNumber").value_or("-");

  const std::string biosinfo = below(dir, "BIOSINFO.INF");
  ProfileFile bi;
  if (!file_exists(biosinfo) || !bi.load(biosinfo)) {
    process_log().printf(kLogNotable, "BINL Err: Cannot create WIA; Couldn't find %s", biosinfo.c_str());
    return false;
  }
  const std::string driver_ver = bi.get("Version", "DriverVer").value_or("");
  // "mm/dd/yyyy,5.1.2600.0": the version after the comma must be 5.x.
  const size_t comma = driver_ver.find(',');
  int major = -1, minor = -1;
  // The value "mm/dd/yyyy,5.1.2600.0" gives "5.1.2600.0" after the comma and trimming. strtol
  // reads 5 and stops at '.', the next character '1' is a digit, and so minor is 1. Without a
  // comma, or with "5." or "5x", major stays or becomes -1.
  if (comma != std::string::npos) {
    const std::string v(trim(std::string_view(driver_ver).substr(comma + 1)));
    char* end = nullptr;
    major = static_cast<int>(strtol(v.c_str(), &end, 10));
    if (end != v.c_str() && *end == '.' && end[1] >= '0' && end[1] <= '9')
      minor = static_cast<int>(strtol(end + 1, nullptr, 10));
    else
      major = -1;
  }
  // "6.0.6000" parses but fails here, because only major 5 is accepted.
  if (major != 5 || minor < 0) {
    process_log().printf(kLogNotable, "BINL Err: Cannot create WIA; Incorrect OS Version at %s", biosinfo.c_str());
    return false;
  }
  // The whole DriverVer text is stored, date part included, and os_version holds only major.minor.
  h->driver_ver = driver_ver;
  h->os_version = strprintf("%d.%d", major, minor);
  return true;
}

}  // namespace

WdsKind wds_asset_type(const std::string& head_dir) {
  WdsKind k;
  // Checked first, so a directory that also fits the legacy layout is still type 0.
  if (file_exists(below(head_dir, "boot\\bcd")) && file_exists(below(head_dir, "boot\\boot.sdi")) &&
      file_exists(below(head_dir, "sources\\boot.wim")) &&
      (file_exists(below(head_dir, "sources\\install.wim")) || file_exists(below(head_dir, "sources\\install.esd")))) {
    k.type = WdsType::kInstall;
    return k;
  }
  // Both the legacy and the stand-alone layouts need boot.sdi. Without it the kind stays kInvalid
  // with an empty wim_name.
  const bool sdi = file_exists(below(head_dir, "boot.sdi"));
  if ((directory_exists(below(head_dir, "AMD64")) || directory_exists(below(head_dir, "IA64")) ||
       directory_exists(below(head_dir, "I386"))) &&
      sdi && file_exists(below(head_dir, "boot.wim"))) {
    k.type = WdsType::kLegacy;
    return k;
  }
  if (!sdi) return k;
  // Only files are counted, and the first match's name is kept. Exactly one match gives
  // kStandalone; two or more clear the name and leave kInvalid.
  int wims = 0;
  for (const auto& e : find_entries(head_dir)) {
    if (e.directory() || !ends_with_wim(e.name)) continue;
    if (++wims == 1) k.wim_name = e.name;
  }
  if (wims == 1) {
    k.type = WdsType::kStandalone;
  } else {
    k.wim_name.clear();
  }
  return k;
}

std::string wds_boot_wim(const std::string& head_dir, const WdsKind& kind) {
  switch (kind.type) {
    case WdsType::kInstall: return below(head_dir, "sources\\boot.wim");
    case WdsType::kLegacy: return below(head_dir, "boot.wim");
    // Uses the name exactly as it was found in the head directory.
    case WdsType::kStandalone: return head_dir + "/" + kind.wim_name;
    case WdsType::kInvalid: break;
  }
  return {};
}

std::string wds_platform_text(uint32_t p) {
  // Traced results: x86|x64 gives "x86 & AMD64", x86|ia64 gives "x86 & IA64", all three give "x86
  // & AMD64 & IA64", and no known bit gives "-".
  const bool x86 = p & kProcX86, x64 = p & kProcX64, ia64 = p & kProcIa64;
  return strprintf("%s%s%s%s%s%s", p & (kProcX86 | kProcX64 | kProcIa64) ? "" : "-", x86 ? "x86" : "",
                   x86 && (x64 || ia64) ? " & " : "", x64 ? "AMD64" : "", x64 && ia64 ? " & " : "",
                   ia64 ? "IA64" : "");
}

std::string common_name(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // The prefix only ever shrinks, comparing character by character. "Windows 10 Pro" and "Windows
  // 10 Home" leave "Windows 10 ", which is trimmed to "Windows 10".
  std::string_view common = names[0];
  for (const auto& n : names) {
    size_t i = 0;
    while (i < common.size() && i < n.size() && common[i] == n[i]) ++i;
    common = common.substr(0, i);
  }
  return std::string(trim(common));
}

WimHeaderFields install_wim_fields(const WimInfo& info) {
  WimHeaderFields f;
  std::vector<std::string> names;
  uint32_t procs = 0;
  // Starts false for an empty image list, so no version is set. Any image whose major or minor
  // differs from the first image's clears it.
  bool same_version = !info.images.empty();
  for (const auto& im : info.images) {
    names.push_back(im.name);
    procs |= processor_bit(im.arch);
    if (im.major != info.images[0].major || im.minor != info.images[0].minor) same_version = false;
  }
  f.name = common_name(names);
  f.platform = wds_platform_text(procs);
  if (same_version) f.os_version = version_text(info.images[0].major, info.images[0].minor);
  return f;
}

WimHeaderFields boot_image_fields(const WimInfo& info, const std::string& head) {
  WimHeaderFields f;
  const WimImageInfo* im = nullptr;
  // boot_index is 1-based. When it is 0 or out of range, im is null: the name falls back to head,
  // the platform is "-" and no version is set.
  if (info.boot_index >= 1 && info.boot_index <= info.images.size()) im = &info.images[info.boot_index - 1];
  f.name = im ? std::string(trim(im->name)) : std::string();
  if (f.name.empty() || ifind(f.name, "Microsoft Windows PE") != std::string_view::npos) f.name = head;
  f.platform = wds_platform_text(im ? processor_bit(im->arch) : 0);
  if (im) f.os_version = version_text(im->major, im->minor);
  return f;
}

bool wds_header_fields(const std::string& head_dir, const std::string& head, const WdsKind& kind, AssetHeader* h) {
  // Cleared first so that a failure or a WIM type never keeps old values. For WIM types,
  // localization, service pack and DriverVer stay empty.
  h->platform.clear();
  h->name.clear();
  h->os_version.clear();
  h->localization.clear();
  h->service_pack.clear();
  h->driver_ver.clear();
  if (kind.type == WdsType::kLegacy) return legacy_fields(head_dir, h);
  std::string wim;
  if (kind.type == WdsType::kInstall) {
    wim = below(head_dir, "sources\\install.wim");
    // install.esd is used only when install.wim is absent.
    if (!file_exists(wim)) wim = below(head_dir, "sources\\install.esd");
  } else if (kind.type == WdsType::kStandalone) {
    wim = wds_boot_wim(head_dir, kind);
  } else {
    return false;
  }
  std::string error;
  const auto info = read_wim_info(wim, &error);
  if (!info) {
    process_log().printf(kLogNotable, "BINL Err: Cannot create WIA; Couldn't read %s (%s)", wim.c_str(),
                         error.c_str());
    return false;
  }
  const auto f = kind.type == WdsType::kInstall ? install_wim_fields(*info) : boot_image_fields(*info, head);
  h->name = f.name;
  h->platform = f.platform;
  h->os_version = f.os_version;
  return true;
}

}  // namespace quilo::binl
