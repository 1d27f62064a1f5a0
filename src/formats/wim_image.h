// WIM images through wimlib: the header's boot index and the XML properties of each image,
// extraction of files by path or pattern, and an updated copy with files added or replaced.
// Paths inside an image are found without regard to letter case, as Windows does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Extracts one file named by an item path, the image index first
// ("2\windows\boot\pxe\pxeboot.n12"), into dest_dir under the name it has in the image. The
// written path, or none (with a reason) when the WIM, the image or the file is missing or
// cannot be written.
std::optional<std::string> wim_extract_item(const std::string& wim, std::string_view item_path,
                                            const std::string& dest_dir, std::string* error = nullptr);

// Extracts every file of every image whose item path ("<index>\<path>", backslashes) matches
// pattern (a regular expression, letter case ignored) into dest_dir, without its directories.
// Of several matches with one name the first (lowest image, then path order) is kept. The paths
// written; empty when nothing matched or on failure (error set then).
std::vector<std::string> wim_extract_matching(const std::string& wim, std::string_view pattern,
                                              const std::string& dest_dir, std::string* error = nullptr);

// What an update does with one item.
enum class WimItemOutcome { kAdded, kUpdated, kDeclined };

// What the image holds at an item's path.
struct WimPathState {
  bool present = false;
  bool directory = false;
  uint64_t size = 0;
};

// The rule for one item: added when the image holds nothing at its path; declined when the
// image already holds the same there (a directory for a directory item, a file of the same
// size and the same bytes for a file item) or an entry of the other kind (a file never
// replaces a directory, nor the reverse); updated otherwise. same_bytes is asked only for a
// file of the same size.
WimItemOutcome wim_item_outcome(const WimPathState& in_image, bool item_directory, uint64_t item_size,
                                const std::function<bool()>& same_bytes);

struct WimUpdateItem {
  std::string source;      // a file or directory on disk
  std::string image_path;  // "\Windows\System32\x.exe" (either separator)
  bool directory = false;  // an (empty) directory item
};

// Writes dest as a copy of source (read-only cleared) in which the items are added to or
// replace entries of image `image`, then puts it in place of any older dest (written beside it
// and renamed, so a reader never sees half a file). outcomes gets one entry per item. False
// (with the reason in words) on any failure; dest is then left as it was.
bool wim_update_copy(const std::string& source, const std::string& dest, int image,
                     const std::vector<WimUpdateItem>& items, std::vector<WimItemOutcome>* outcomes,
                     std::string* error = nullptr);

}  // namespace quilo
