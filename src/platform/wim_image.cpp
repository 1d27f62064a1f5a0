#include "platform/wim_image.h"

namespace quilo {

// Not written yet: every WIM reads as unreadable.
std::optional<WimInfo> read_wim_info(const std::string&, std::string* error) {
  if (error) *error = "WIM reading is not built yet";
  return std::nullopt;
}
uint32_t processor_bit(int arch) { return arch == 0 ? kProcX86 : arch == 9 ? kProcX64 : arch == 6 ? kProcIa64 : 0; }
uint32_t wim_boot_processor(const std::string&) { return 0; }

}  // namespace quilo
