// The settings store: the table of 70 setting descriptors that binds each persisted value to a
// key of the settings file and a field of the global settings record, and the operations that
// read keys, queue writes for the Registry thread, load, save and restore the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/global_settings.h"
#include "records/setting_descriptors.h"

namespace quilo {

// Section name of a key path: the part after the last backslash, at most 63 characters.
std::string section_of(const char* key_path);

// The settings file path in use (set once at start-up, before the service threads run).
void set_settings_file_path(const std::string& path);
std::string settings_file_path();

// Reads one key into dest. Returns the number of characters read; 0 when the key is absent
// or empty (dest is then untouched). Strings are cut to size - 1 characters; integers are
// converted as decimal (leading digits, 0 when none).
int read_setting(const char* key_path, const char* value_name, void* dest, int size, int type,
                 const std::string& file);

// Copies a write request into the Registry queue and wakes the Registry thread. Returns 1.
int queue_setting_write(const char* key_path, const char* value_name, const void* value, int size,
                        int type, const std::string& file);

// Reads every descriptor, in table order, into s.
void load_all_settings(GlobalSettings& s, const std::string& file);
// Queues a write of every descriptor written back (records/setting_descriptors.h), from the
// services' record.
void save_all_settings();
// Writes every persisted global setting now (file and directory synced) and says whether it
// reached the disk; false with errno set when it did not.
bool save_all_settings_now();
// Deletes the product's registry keys (nothing to delete here) and empties the settings file.
void restore_defaults();

// One write request as the Registry queue carries it.
struct SettingWrite {
  std::string section;
  std::string key;
  std::string file;
  std::string value;  // decimal text for integers
};
// Serialises a request into queue bytes and back (the queue owns plain bytes).
std::string encode_setting_write(const SettingWrite& w);
bool decode_setting_write(const uint8_t* bytes, size_t len, SettingWrite* w);

// Writes the requests to their file at once, serialised with the Registry thread's writes:
// the file is saved whole and synced, and so is its directory. False (errno set) on failure.
bool write_settings_now(const std::string& file, const std::vector<SettingWrite>& batch);

// Registry thread routine (slot "Registry").
void registry_thread();

// The error box text shown when the settings file cannot be written.
extern const char kSettingsReadOnlyText[];

}  // namespace quilo
