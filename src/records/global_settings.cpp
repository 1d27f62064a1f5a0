/*
 * Keeps the services' one settings record, built lazily from default_global_settings and guarded
 * by a shared mutex; readers copy it whole and writers go through settings_update. Each update
 * copies log_level into an atomic so that current_log_level needs no lock.
 */
#include "records/global_settings.h"

#include <atomic>
#include <cstring>

#include "records/console_messages.h"

namespace quilo {

namespace {
// Starts at 8, the default log_level, so current_log_level is right before the first update.
std::atomic<int> g_log_level{8};
}

// Example: size 12 and a 20-character text copy 11 bytes and zero the last one; a null text leaves
// the field all zero.
void copy_field(char* field, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = text ? strnlen(text, size - 1) : 0;
  std::memcpy(field, text ? text : "", n);
  std::memset(field + n, 0, size - n);
}

GlobalSettings default_global_settings() {
  GlobalSettings s;
  // Zeroes every field not set below, so strings are NUL-padded and flags are off.
  std::memset(&s, 0, sizeof s);
  s.log_level = 8;
  s.TFTP_Timeout = 3;
  s.TFTP_MaxRetransmit = 6;
  s.TFTP_LimitNegotiatedWindowsize = 16;
  s.TFTP_LimitNegotiatedBlksize = 1468;
  s.TFTP_MinInterFrameDelay = 80;
  s.TFTP_SecurityLevel = 3;
  s.TFTP_Port = 69;
  s.tftp_negotiate_options = 1;
  s.TFTP_TranslateUnixFileNames = 1;
  s.TFTP_MaxSimultaneousTransfers = 100;
  copy_field(s.QUILO_ConsolePassword, "dorma8107");
  s.TFTPC_Blksize = 1468;
  s.TFTPC_Windowsize = 8;
  s.TFTPC_MinInterFrameDelay = 80;
  s.FTP_Port = 21;
  s.FTP_LowestDataPort = 49152;
  s.FTP_HighestDataPort = 51152;
  s.HTTP_Port = 80;
  copy_field(s.HTTP_DefaultPage, "index.htm");
  s.HTTP_TruncateGETFileName64 = 1;
  copy_field(s.NFS_ExportName, "/");
  s.NFS_SecurityLevel = 1;
  s.NFS_Transport = 3;
  s.NFS_Version = 3;
  s.NFS_MountdPort = 1058;
  s.NFS_NFSdPort = 2049;
  s.tftp_report_period_ms = 2000;
  s.console_port = kDefaultConsolePort;
  return s;
}

namespace detail {

std::shared_mutex& settings_mutex() {
  static std::shared_mutex m;
  return m;
}

GlobalSettings& settings_instance() {
  static GlobalSettings s = default_global_settings();
  return s;
}

// Takes only a shared lock, because settings_update calls it after releasing the exclusive lock.
void settings_changed() {
  std::shared_lock lock(settings_mutex());
  g_log_level.store(settings_instance().log_level, std::memory_order_relaxed);
}

}  // namespace detail

GlobalSettings settings_snapshot() {
  std::shared_lock lock(detail::settings_mutex());
  return detail::settings_instance();
}

void settings_replace(const GlobalSettings& s) {
  settings_update([&](GlobalSettings& g) { g = s; });
}

int current_log_level() { return g_log_level.load(std::memory_order_relaxed); }

}  // namespace quilo
