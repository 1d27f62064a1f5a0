// The DHCP settings: the load sequence that fills the DHCP settings record from the settings
// file, the values written back when the console stores a new record, and the boot-manager
// strings' use (records/boot_manager_strings.h holds the strings themselves).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/boot_manager_strings.h"
#include "records/dhcp_settings_record.h"

namespace quilo::dhcp {

class LeasePool;

// Reads one key of the DHCP section: its text, or nothing when absent or empty.
using SettingReader = std::function<std::optional<std::string>(const std::string& key)>;
// Size of a file named below the TFTP root, or nothing when it does not exist.
using FileSizer = std::function<std::optional<uint64_t>(const std::string& name)>;

struct LoadOptions {
  bool binl_enabled = false;
  FileSizer file_size;          // used when the BINL add-on is off
  LeasePool* pool = nullptr;    // sized and loaded when the pool size is above 0
  bool persist = false;          // DHCP_PersistantLeases
  int thread_id = 0;            // for the lease time message
};

// Runs the load sequence into rec. Returns false only when memory cannot be had.
bool load_dhcp_settings(DhcpSettingsRecord& rec, const SettingReader& read, const LoadOptions& opt,
                        BootManagerStrings* bm = nullptr);

// Fills the exists and size fields of the boot-file and option-67 tables.
void fill_boot_file_sizes(DhcpSettingsRecord& rec, const FileSizer& file_size);

// The twelve keys and the thirty list keys with their values, as written after message 208.
std::vector<std::pair<std::string, std::string>> dhcp_setting_values(const DhcpSettingsRecord& rec);


}  // namespace quilo::dhcp
