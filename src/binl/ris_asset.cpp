/*
 * Prepares a WIA_RIS head directory for BINL. It first gets the boot files into the Quilo
 * directory. It then stamps the INF files of the OEM NIC directory and the platform directory. A
 * current asset file is kept, or only its computer name and winnt.sif are updated. Otherwise it
 * rebuilds the file: a header from PRODSPEC.INI and BIOSINFO.INF, then driver records from every
 * .inf and compressed .in_, OEM directory first. Each path returns 0 or -1, and each path that
 * returns 0 after the boot files writes or edits winnt.sif last.
 */
#include "binl/ris_asset.h"

#include <optional>
#include <vector>

#include "binl/asset_file.h"
#include "binl/binl_files.h"
#include "binl/crc32.h"
#include "binl/ris_inf.h"
#include "binl/winnt_sif.h"
#include "formats/cabinet.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/path_layer.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Relative to the head directory; nic_database looks for OEM driver files in this same directory.
constexpr char kOemNicPath[] = "$OEM$\\$1\\Drivers\\NIC";

constexpr char kOemReadme[] =
    "Quilo - OEM network drivers of this RIS installation\r\n"
    "\r\n"
    "Drop here the drivers of network cards that the distribution does not know:\r\n"
    "for each card its INF file (class Net), the driver file it names (.SYS) and its\r\n"
    "catalog (.CAT). A compressed driver (.SY_) may stand in for the .SYS file.\r\n"
    "\r\n"
    "Quilo reads these INF files before the distribution's own, so a card listed here\r\n"
    "is answered with this driver. Text-mode setup receives the driver from Quilo when\r\n"
    "it asks for the card, and Windows setup installs it from \\Drivers\\NIC later.\r\n"
    "Restart Quilo's services after adding or changing a driver.\r\n";

void log1(const char* fmt, const std::string& arg) { process_log().printf(kLogNotable, fmt, arg.c_str()); }

struct PlatformDir {
  // Indexes kRisArchitectures and kRisPlatformNames.
  int index = 0;     // 0 x86, 1 ia64, 2 amd64
  std::string path;  // as found on disk
};

// AMD64 is checked before IA64 and I386, so the first directory present wins.
std::optional<PlatformDir> platform_of(const std::string& head_dir) {
  static const std::pair<const char*, int> kDirs[] = {{"AMD64", 2}, {"IA64", 1}, {"I386", 0}};
  for (const auto& [name, index] : kDirs) {
    const std::string p = below(head_dir, name);
    if (directory_exists(p)) return PlatformDir{index, p};
  }
  return std::nullopt;
}

// The five boot files, each only when its destination is missing. All are attempted.
bool prepare_boot_files(const std::string& h, const std::string& quilo_dir, const std::string& oem_dir) {
  make_directories(quilo_dir);
  // The readme is only attempted when the OEM directory could be made.
  if (make_directories(oem_dir))
    write_new_file(below(oem_dir, "QuiloReadme.txt"), kOemReadme, sizeof kOemReadme - 1);
  // Any failed copy or expansion makes the result false, but the remaining files are still tried.
  bool ok = true;
  auto copy = [&](const char* from, const char* to, bool optional) {
    const std::string dest = below(quilo_dir, to);
    if (file_exists(dest)) return;
    const std::string src = below(h, from);
    // Only an optional file whose source is missing is skipped without error.
    if (optional && !file_exists(src)) return;
    if (copy_file(src, dest)) {
      log1("BINL Inf: Copied\t\tOK, %s", dest);
    } else {
      log1("BINL Err: Copying %s", dest);
      ok = false;
    }
  };
  auto expand = [&](const char* cabinet, const char* member, const char* to) {
    const std::string dest = below(quilo_dir, to);
    if (file_exists(dest)) return;
    if (extract_cabinet_file(below(h, cabinet), member, dest)) {
      path_cache_clear();
      log1("BINL Inf: Expandd\tOK, %s", dest);
    } else {
      log1("BINL Err: Expanding %s", dest);
      ok = false;
    }
  };
  copy("I386\\NTDETECT.COM", "ntdetect.com", false);
  copy("I386\\BOOTFONT.BIN", "bootfont.bin", true);
  // The cabinet member SETUPLDR.EXE is written under the name ntldr.
  expand("I386\\SETUPLDR.EX_", "SETUPLDR.EXE", "ntldr");
  expand("I386\\STARTROM.N1_", "STARTROM.N12", "startrom.n12");
  return ok;
}

// XORs the CRC of each INF entry's find record and name into the CRC of the head name, reading no
// file content. Adding, removing or renaming a file, or any change to its find record, changes the
// stamp; the order of entries does not.
uint32_t content_stamp(const std::string& h, const std::string (&dirs)[2]) {
  uint32_t stamp = crc32(h);
  for (const auto& dir : dirs) {
    for (const char* pattern : {"*.inf", "*.in_"}) {
      for (const auto& e : find_entries(dir, pattern)) {
        const auto rec = find_record_bytes(e);
        stamp ^= crc32(std::span<const uint8_t>(rec.data(), rec.size())) ^ crc32(e.name);
      }
    }
  }
  return stamp;
}

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The minor number of a DriverVer whose version part (after the first comma) reads 5.minor.
std::optional<int> driver_ver_minor(std::string_view driver_ver) {
  const size_t comma = driver_ver.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view v = trim(driver_ver.substr(comma + 1));
  auto read_int = [&](int* out) {
    size_t n = 0;
    long value = 0;
    while (n < v.size() && n < 9 && v[n] >= '0' && v[n] <= '9') value = value * 10 + (v[n++] - '0');
    if (n == 0) return false;
    *out = static_cast<int>(value);
    v.remove_prefix(n);
    return true;
  };
  int major = 0, minor = 0;
  if (!read_int(&major) || v.empty() || v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!read_int(&minor) || major != 5) return std::nullopt;
  return minor;
}

// Removes the scratch file however the preparation ends.
struct ScratchFile {
  std::string path;
  ~ScratchFile() { remove_file(path); }
};

}  // namespace

std::optional<int> ris_os_minor(std::string_view driver_ver) { return driver_ver_minor(driver_ver); }

bool RisRecordArea::append(const AssetDriverRecord& rec) {
  // The bound is tested before appending, so the area can end past kMaxRecordBytes by the one
  // record added last.
  if (bytes.size() > kMaxRecordBytes) return false;
  append_driver_record(bytes, rec);
  ++count;
  return true;
}

// Returns -1 when no platform directory exists or a boot file failed; otherwise the steps below
// decide.
int prepare_ris_asset(const WindowsAssetInputs& in) {
  const std::string& h = in.head_dir;
  const auto platform = platform_of(h);
  if (!platform) return -1;
  const std::string quilo_dir = below(h, kQuiloDirName);
  const std::string oem_dir = below(h, kOemNicPath);
  if (!prepare_boot_files(h, quilo_dir, oem_dir)) return -1;

  const std::string dirs[2] = {oem_dir, platform->path};
  const uint32_t stamp = content_stamp(h, dirs);
  const std::string asset_path = below(quilo_dir, kAssetFileName);
  const SifValues sif{in.computer, "WIA_RIS\\" + in.head, kRisArchitectures[platform->index]};
  const std::string sif_path = below(quilo_dir, "winnt.sif");
  // The header keeps at most kSizeComputer - 1 characters of the name, and the comparison below
  // uses the same cut.
  const std::string computer = cut(in.computer, kSizeComputer - 1);

  std::vector<uint8_t> old;
  if (read_file(asset_path, &old, kAssetHeaderSize)) {
    if (auto header = parse_asset_header(old); header && header->version == kAssetVersion && header->stamp == stamp) {
      // Version, stamp and computer all match: nothing is rewritten, not even winnt.sif.
      if (header->computer == computer) return 0;
      // Only the computer name is stale: the answer file and the header's name, nothing else.
      // A changed stamp is not written here: should the rebuild fail, the next run must still
      // see the asset as changed.
      if (write_or_edit_winnt_sif(sif_path, sif) != 0) return -1;
      header->computer = computer;
      const auto bytes = build_asset_header(*header);
      if (!write_at(asset_path, bytes.data(), bytes.size(), 0)) {
        log1("BINL Err: Updating %s", asset_path);
        return -1;
      }
      log1("BINL Inf: Updated\tOK, %s", asset_path);
      return 0;
    }
  }

  AssetHeader header;
  header.version = kAssetVersion;
  header.first_record = kAssetHeaderSize;
  header.platform = kRisPlatformNames[platform->index];
  const std::string prodspec = below(platform->path, "PRODSPEC.INI");
  if (!file_exists(prodspec)) {
    log1("BINL Err: Cannot create WIA; Couldn't find %s", prodspec);
    return -1;
  }
  ProfileFile product;
  // The load result is not checked; absent keys give "?".
  product.load(prodspec);
  header.name = cut(product.get(kProductSection, "Product").value_or("?"), 69);
  header.localization = cut(product.get(kProductSection, "Localization").value_or("?"), 44);
  header.service_pack = cut(product.get(kProductSection, "ServicePackNumber").value_or("?"), 34);
  const std::string biosinfo = below(platform->path, "BIOSINFO.INF");
  if (!file_exists(biosinfo)) {
    log1("BINL Err: Cannot create WIA; Couldn't find %s", biosinfo);
    return -1;
  }
  ProfileFile bios;
  bios.load(biosinfo);
  header.driver_ver = cut(bios.get("Version", "DriverVer").value_or("?"), 30);
  const auto minor = driver_ver_minor(header.driver_ver);
  if (!minor) {
    log1("BINL Err: Cannot create WIA; Incorrect OS Version at %s", biosinfo);
    return -1;
  }
  header.os_version = strprintf("%d.%d", 5, *minor);
  header.computer = computer;

  // One scratch path serves every .in_ in turn; its destructor removes it on every return below.
  ScratchFile scratch{in.temp_dir + "/Quilo.tmp"};
  const RisTarget target{platform->index, *minor};
  RisRecordArea area;
  int parsed = 0, used = 0;
  // The OEM directory (d = 0) comes first, so its records precede the distribution's and it alone
  // sets oem_drivers.
  for (int d = 0; d < 2; ++d) {
    auto take = [&](const std::string& inf_path, const std::string& shown_dir, const std::string& shown_name) {
      std::vector<AssetDriverRecord> records;
      LogList log;
      const int n = read_ris_inf(inf_path, target, &records, &log);
      for (const auto& e : log) process_log().write(e.level, e.text);
      // An INF with no record for this target, or one that failed, is not counted as used and does
      // not stop the build.
      if (n <= 0) return true;
      process_log().printf(kLogNotable, "BINL Inf: Added %d records from %s%s", n, shown_dir.c_str(), shown_name.c_str());
      ++used;
      if (d == 0) header.oem_drivers = 1;
      for (const auto& r : records)
        if (!area.append(r)) return false;
      return true;
    };
    for (const auto& e : find_entries(dirs[d], "*.inf")) {
      if (e.directory()) continue;
      ++parsed;
      if (!take(dirs[d] + "/" + e.name, "", dirs[d] + "/" + e.name)) {
        log1("BINL Err: Too many driver records for %s", h);
        return -1;
      }
    }
    for (const auto& e : find_entries(dirs[d], "*.in_")) {
      if (e.directory()) continue;
      ++parsed;
      // "NET.IN_" asks the cabinet for "NET.inf".
      const std::string wanted = e.name.substr(0, e.name.size() - 4) + ".inf";
      // An .in_ that cannot be expanded is skipped without a log line, yet counts as parsed.
      if (!extract_cabinet_file(dirs[d] + "/" + e.name, wanted, scratch.path)) continue;
      if (!take(scratch.path, dirs[d] + "/", e.name)) {
        log1("BINL Err: Too many driver records for %s", h);
        return -1;
      }
    }
  }
  header.driver_count = static_cast<uint32_t>(area.count);
  header.stamp = stamp;
  // With no records no asset file is written and the stamp is not stored, so the next run rebuilds
  // again.
  if (area.count == 0) return write_or_edit_winnt_sif(sif_path, sif);

  make_directories(quilo_dir);
  const auto head_bytes = build_asset_header(header);
  std::vector<uint8_t> file(head_bytes.begin(), head_bytes.end());
  file.insert(file.end(), area.bytes.begin(), area.bytes.end());
  if (!write_file(asset_path, file.data(), file.size())) {
    log1("BINL Err: Writing to %s", asset_path);
    return -1;
  }
  log1("BINL Inf: Created\t\tOK, %s", asset_path);
  process_log().printf(kLogNotable,
                       "BINL Inf: QuiloBINL.dat, Platform= %s, Parsed INF files= %d , Used= %d, Filed records= %d  ",
                       header.platform.c_str(), parsed, used, static_cast<int>(area.count));
  return write_or_edit_winnt_sif(sif_path, sif);
}

}  // namespace quilo::binl
