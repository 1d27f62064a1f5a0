// WIM images through wimlib: the header's boot index and the XML properties of each image,
// extraction of files by path or pattern, and an updated copy with files added or replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilo {

// Processor sets are bit sets.
inline constexpr uint32_t kProcX86 = 1, kProcX64 = 2, kProcIa64 = 4;

struct WimImageInfo {
  std::string name;  // IMAGE/NAME
  int arch = -1;     // IMAGE/WINDOWS/ARCH: 0 x86, 9 AMD64, 6 IA64; -1 when absent
  int major = -1;    // IMAGE/WINDOWS/VERSION/MAJOR; -1 when absent
  int minor = -1;    // IMAGE/WINDOWS/VERSION/MINOR; -1 when absent
};

struct WimInfo {
  uint32_t boot_index = 0;            // 0: no bootable image
  std::vector<WimImageInfo> images;   // images[i] is image i + 1
};

// The header and XML of a WIM (or ESD) file; none (with a reason) when it cannot be read.
std::optional<WimInfo> read_wim_info(const std::string& path, std::string* error = nullptr);

// The processor bit of an ARCH value (0 when unknown).
uint32_t processor_bit(int arch);

// The processor bit of the boot image of a WIM file; 0 when it has none or cannot be read.
uint32_t wim_boot_processor(const std::string& path);

}  // namespace quilo
