// The INF step of the WIA_RIS preparation: which PCI network adapters one INF file of class
// Net drives, with the service and driver file of each, for the asset's platform and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binl/asset_file.h"
#include "platform/log_sink.h"

namespace quilo::binl {

inline constexpr char kNetClassGuid[] = "{4d36e972-e325-11ce-bfc1-08002be10318}";
inline constexpr size_t kMaxInfDrivers = 150;  // distinct adapters of one INF file
inline constexpr int kInfTooManyDrivers = -5;

// Platform index as the decorations name them: 0 x86, 1 ia64, 2 amd64.
inline constexpr const char* kRisPlatformNames[] = {"NTx86", "NTia64", "NTamd64"};
inline constexpr const char* kRisArchitectures[] = {"I386", "IA64", "AMD64"};

struct RisTarget {
  int platform = 0;   // 0, 1 or 2
  int minor = 1;      // the system is 5.minor
};

struct DecorationChoice {
  std::optional<size_t> taken;  // index into the decorations given
  bool unexpected = false;      // some decoration had a product type or suite mask
};

// Chooses among a [Manufacturer] line's target decorations (fields 2 onward).
DecorationChoice choose_decoration(const std::vector<std::string>& decorations, const RisTarget& t);
// The decoration's platform: 0 x86, 1 ia64, 2 amd64, -1 none.
int decoration_platform(std::string_view decoration);

struct PciId {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint32_t subsystem = 0;  // 0 when the id names none
};
// "PCI\VEN_xxxx&DEV_xxxx[&SUBSYS_xxxxxxxx]"; none without at least vendor and device.
std::optional<PciId> parse_pci_hardware_id(std::string_view id);

// The driver records of one INF file, first occurrence of each (vendor, device) pair, in the
// order found. Returns their number, 0 when the file is no usable Net INF, or
// kInfTooManyDrivers (and no records) when it names more than 150 distinct adapters.
int read_ris_inf(const std::string& path, const RisTarget& t, std::vector<AssetDriverRecord>* out,
                 LogList* log);

// The minor number of a BIOSINFO.INF DriverVer whose version part (after the first comma) reads
// 5.minor; none for any other.
std::optional<int> ris_os_minor(std::string_view driver_ver);

// The record area of one asset file: a record is appended only while the write position is not
// beyond kMaxRecordBytes from the area's start.
struct RisRecordArea {
  std::vector<uint8_t> bytes;
  size_t count = 0;
  bool append(const AssetDriverRecord& rec);
};

}  // namespace quilo::binl
