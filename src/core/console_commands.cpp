#include "core/console_commands.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/directory_line.h"
#include "records/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "records/setting_descriptors.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "records/console_messages.h"
#include "records/record_requests.h"
#include "platform/bytes.h"

namespace quilo {
namespace {

// The prefix of the TFTP server's temporary upload names (tftp/upload_file.h).
constexpr char kUploadTempPrefix[] = ".quilo-part-";

// The console's directory listing shows at most this many files, one 64-byte line each.
constexpr size_t kDirectoryLines = 200;
constexpr size_t kDirectoryLineSize = 64;

void set_working_directory(const char* path) {
  char full[PATH_MAX];
  struct stat st;
  if (!path[0] || ::stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || !::realpath(path, full)) return;
  if (std::strlen(full) > 259) return;
  if (::chdir(full) != 0) return;
  settings_update([&](GlobalSettings& s) { copy_field(s.working_directory, full); });
}

std::string working_directory() {
  return settings_read([](const GlobalSettings& s) { return std::string(s.working_directory); });
}

void stop_all(const ConsoleCommand&) {
  debug_trace("stopping services\n");
  stop_services(false);
}

void suspend_all(const ConsoleCommand&) {
  debug_trace("suspending services\n");
  stop_services(true);
}

void start_all(const ConsoleCommand&) {
  debug_trace("starting services\n");
  start_services(false);
}

// A record request that no linked service answers: the record, empty.
void send_empty_record(const ConsoleCommand& c) {
  const RecordRequest* r = find_record_request(c.code);
  if (!r) return;
  std::vector<uint8_t> record(r->size, 0);
  c.reply(r->answer, record.data(), record.size());
}

void send_global_settings(const ConsoleCommand& c) {
  debug_trace("sending TFTP settings\n");
  GlobalSettings s = settings_snapshot();
  c.reply(kMsgGlobalSettings, &s, sizeof s);
}

// The first text setting of s that the settings file could not hold as it is: one with a line
// break (the file would keep only its first line) or without its terminating NUL (the running
// service would read past its field). Null when every text setting is sound.
const SettingDescriptor* unsound_text_setting(const GlobalSettings& s) {
  const auto* base = reinterpret_cast<const char*>(&s);
  for (const SettingDescriptor& d : kSettingDescriptors) {
    if (d.type != kSettingString) continue;
    const char* field = base + d.offset;
    const size_t length = strnlen(field, static_cast<size_t>(d.size));
    if (length == static_cast<size_t>(d.size)) return &d;
    if (std::memchr(field, '\n', length) || std::memchr(field, '\r', length)) return &d;
  }
  return nullptr;
}

void store_global_settings(const ConsoleCommand& c) {
  debug_trace("storing new TFTP settings\n");
  if (c.payload.size() != sizeof(GlobalSettings)) return;  // not a settings record: keep ours
  GlobalSettings s;
  std::memcpy(&s, c.payload.data(), sizeof s);
  // Refused whole, so that the running values and the saved ones never differ.
  if (const SettingDescriptor* bad = unsound_text_setting(s)) {
    log_error_box("Settings not stored\n%s holds a line break or a NUL", bad->value_name);
    return;
  }
  // Fields are NUL-terminated whatever arrived.
  s.QUILO_ConsolePassword[sizeof s.QUILO_ConsolePassword - 1] = '\0';
  s.TFTP_RootDirectory[sizeof s.TFTP_RootDirectory - 1] = '\0';
  s.working_directory[sizeof s.working_directory - 1] = '\0';
  // An empty password keeps the one in force: the link is never left without one.
  if (!s.QUILO_ConsolePassword[0])
    settings_read([&](const GlobalSettings& g) {
      copy_field(s.QUILO_ConsolePassword, g.QUILO_ConsolePassword);
      return 0;
    });
  settings_replace(s);
  set_working_directory(s.TFTP_RootDirectory);
  // Saved before the next command is read, so a console learns of a failed save (an error box
  // ahead of its next answer) instead of believing its settings are kept.
  if (!save_all_settings_now()) {
    const int err = errno;
    log_line(kLogFailure, "Thread Err: can not write the settings file <%s>: %s",
             settings_file_path().c_str(), system_error_text(err));
    log_error_box("%s%s", kSettingsReadOnlyText, system_error_text(err));
  }
}

void restore_default_settings(const ConsoleCommand&) {
  debug_trace("restore default settings\n");
  restore_defaults();
}

void change_working_directory(const ConsoleCommand& c) {
  const auto* text = reinterpret_cast<const char*>(c.payload.data());
  std::string path(text, strnlen(text, c.payload.size()));
  if (path.size() > 259) path.resize(259);
  debug_trace("changing working directory to <%s>\n", path.c_str());
  set_working_directory(path.c_str());
}

void send_working_directory(const ConsoleCommand& c) {
  std::string dir = working_directory();
  debug_trace("sending working directory <%s>\n", dir.c_str());
  c.reply(kMsgWorkingDirectory, dir.c_str(), dir.size() + 1);
}

void send_running_services(const ConsoleCommand& c) {
  debug_trace("sending running services\n");
  uint32_t mask = running_services_mask();
  c.reply(kMsgRunningServices, &mask, sizeof mask);
}

void refresh_interfaces(const ConsoleCommand&) {
  debug_trace("sending IP interfaces");
  local_address_list_invalidate();
}

// Message 111: a little-endian count, then one NUL-padded 64-byte line per file.
void send_directory(const ConsoleCommand& c) {
  debug_trace("sending Directory content");
  const std::string dir = working_directory();
  std::vector<std::string> lines;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (lines.size() >= kDirectoryLines) break;
      // An upload in progress lives under a hidden temporary name until it is complete.
      if (std::strncmp(e->d_name, kUploadTempPrefix, sizeof kUploadTempPrefix - 1) == 0) continue;
      std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      lines.push_back(directory_line(e->d_name, st.st_mtime, st.st_size));
    }
    ::closedir(d);
  }
  std::vector<uint8_t> out(4 + lines.size() * kDirectoryLineSize, 0);
  ByteWriter w(out);
  w.u32le(static_cast<uint32_t>(lines.size()));
  for (const std::string& line : lines) w.fixed_text(line, kDirectoryLineSize);
  c.reply(kMsgDirectory, out.data(), out.size());
}

struct CoreCommand {
  uint32_t code;
  ConsoleCommandHandler handler;
};

constexpr CoreCommand kCoreCommands[] = {
    {kCmdStopServices, stop_all},
    {kCmdSuspendServices, suspend_all},
    {kCmdStartServices, start_all},
    {kCmdGetGlobalSettings, send_global_settings},
    {kCmdStoreGlobalSettings, store_global_settings},
    {kCmdRestoreDefaults, restore_default_settings},
    {kCmdSetWorkingDirectory, change_working_directory},
    {kCmdGetWorkingDirectory, send_working_directory},
    {kCmdGetRunningServices, send_running_services},
    {kCmdGetInterfaces, refresh_interfaces},
    {kCmdGetDirectory, send_directory},
};

}  // namespace

ConsoleCommandHandler core_console_command(uint32_t code) {
  for (const CoreCommand& c : kCoreCommands)
    if (c.code == code) return c.handler;
  return find_record_request(code) ? send_empty_record : nullptr;
}

void stop_slot(int slot, const char* trace) {
  debug_trace("%s", trace);
  set_service_running(slot, false);
  signal_service(slot);
}

}  // namespace quilo
