// The table of the 70 persisted settings: each binds a section and key of the settings file to
// a field of the global settings record. The service core, quiloctl and the GUI share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/global_settings.h"

namespace quilo {

enum SettingType : int { kSettingString = 1, kSettingInteger = 4 };

struct SettingDescriptor {
  const char* key_path;    // e.g. "SOFTWARE\\QUILO\\TFTP"; the section is the last component
  const char* value_name;  // e.g. "TFTP_Port"
  size_t offset;           // field offset in GlobalSettings
  int type;                // kSettingString or kSettingInteger
  int size;                // string capacity including NUL, or 4
};

constexpr size_t kSettingDescriptorCount = 70;
extern const SettingDescriptor kSettingDescriptors[kSettingDescriptorCount];

// False for the settings that are only ever read, never written back to the file (the NFS
// section: the console has no page for it, so its record fields are never the newer value).
bool written_back(const SettingDescriptor& d);

}  // namespace quilo
