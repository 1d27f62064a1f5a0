/*
 * Folds a WIA_WDS asset's files into one 32-bit stamp by XORing CRC-32 values: the head path, then
 * one value per entry from its find record and name, with the entries chosen by type. Because XOR
 * ignores order, the stamp does not depend on the order find_entries yields entries.
 */
#include "binl/wds_stamp.h"

#include "binl/binl_files.h"
#include "binl/crc32.h"
#include "platform/find_data.h"

namespace quilo::binl {
namespace {

uint32_t entry_crc(const FindRecord& r) { return crc32(find_record_bytes(r)) ^ crc32(r.name); }

uint32_t tree_crc(const std::string& dir) {
  uint32_t s = 0;
  for (const auto& e : find_entries(dir)) {
    s ^= entry_crc(e);
    // Recurses into every subdirectory. Each entry's value covers only its name, not its path, so
    // an identical entry in two directories cancels out.
    if (e.directory()) s ^= tree_crc(dir + "/" + e.name);
  }
  return s;
}

}  // namespace

uint32_t wds_content_stamp(const std::string& head_dir, const std::string& class_dir, const WdsKind& kind) {
  uint32_t s = crc32(head_dir);
  if (kind.type == WdsType::kStandalone)
    for (const auto& e : find_entries(head_dir, "*.wim"))
      if (!e.directory()) s ^= entry_crc(e);
  const std::string boot1 = below(head_dir, "$OEM$\\$Boot$\\$1");
  if (directory_exists(boot1)) s ^= tree_crc(boot1);
  if (kind.type == WdsType::kInstall || kind.type == WdsType::kLegacy)
    s ^= crc32_file(below(class_dir, "Unattend.ini"));
  if (kind.type == WdsType::kLegacy)
    for (const auto& e : find_entries(head_dir))
      if (!e.directory()) s ^= entry_crc(e);
  return s;
}

}  // namespace quilo::binl
