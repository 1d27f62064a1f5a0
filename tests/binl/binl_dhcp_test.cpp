// What the DHCP settings load serves when the BINL add-on is enabled: the current boot-manager
// boot file when no Boot File is set, and iPXE slots that follow their own architecture.
#include <gtest/gtest.h>

#include <map>

#include "dhcp/dhcp_config.h"

namespace quilo::dhcp {
namespace {

std::string slot_file(const DhcpSettingsRecord& rec, int slot) {
  return rec.boot_files[slot].declared ? std::string(rec.boot_files[slot].name) : std::string("<none>");
}

TEST(BinlDhcp, BootFilesServedPerSlot) {
  const std::string bios = "\\BM\\PXEQUILO\\BIOS\\pxequilo.0";
  const std::string efi64 = "\\BM\\PXEQUILO\\EFI64\\pxequilo.efi";
  const std::string efi32 = "\\BM\\PXEQUILO\\EFI32\\pxequilo.efi";
  const std::string ms64 = "\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi";
  struct Case {
    const char* name;
    bool binl;
    std::map<std::string, std::string> settings;
    std::map<int, std::string> expect;  // slot -> file
  } cases[] = {
      {"BINL on, no Boot File: mode 1 loaders, iPXE slots follow their architecture", true, {},
       {{0, bios}, {6, efi32}, {7, efi64}, {9, efi64}, {10, bios}, {11, efi32}, {12, efi64}, {13, efi64}, {3, bios}}},
      {"BINL on, mode 3: the Microsoft boot manager for EFI", true, {{"DHCP_BINL_BM_Mode", "3"}},
       {{0, bios}, {7, ms64}, {12, ms64}}},
      {"BINL on, a Boot File of the user's stays", true, {{"DHCP_BootFile", "pxelinux.0|7?e.efi|7i?i.efi"}},
       {{0, "pxelinux.0"}, {7, "e.efi"}, {12, "i.efi"}, {11, "pxelinux.0"}}},
      {"BINL off: nothing is made up", false, {{"DHCP_BootFile", "pxelinux.0|7?e.efi"}},
       {{0, "pxelinux.0"}, {7, "e.efi"}, {12, "pxelinux.0"}}},
      {"BINL off, no Boot File", false, {}, {{0, "<none>"}, {7, "<none>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DhcpSettingsRecord rec;
    LoadOptions opt;
    opt.binl_enabled = c.binl;
    opt.file_size = [](const std::string&) { return std::optional<uint64_t>(); };
    auto read = [&](const std::string& key) -> std::optional<std::string> {
      auto it = c.settings.find(key);
      if (it == c.settings.end()) return std::nullopt;
      return it->second;
    };
    ASSERT_TRUE(load_dhcp_settings(rec, read, opt));
    for (const auto& [slot, file] : c.expect) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(slot_file(rec, slot), file);
    }
    // The setting itself is never filled in behind the user's back.
    for (const auto& [key, value] : dhcp_setting_values(rec)) {
      if (key != "DHCP_BootFile") continue;
      EXPECT_EQ(value, c.settings.count(key) ? c.settings.at(key) : "");
    }
  }
}

}  // namespace
}  // namespace quilo::dhcp
