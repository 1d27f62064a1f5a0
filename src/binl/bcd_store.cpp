#include "binl/bcd_store.h"

namespace quilo::binl {

std::string share_option_text(std::string_view computer, std::string_view head) {
  return "QUILO_WIA_PATH=\\\\" + std::string(computer) + "\\WIA_WDS_SHARE\\" + std::string(head);
}

// Not written yet: the stores come with the hive writer.
int build_asset_store(const std::string&, const std::string&, const std::string&, const std::string&) { return -1; }
int build_menu_store(const MenuStoreInputs&, bool* stylesheet_failed) {
  if (stylesheet_failed) *stylesheet_failed = false;
  return 0;
}

}  // namespace quilo::binl
