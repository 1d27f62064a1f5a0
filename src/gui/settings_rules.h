// The checks of the settings pages, over texts and records only: each returns nothing when the
// entry is accepted (and stores it) or the one message the user is shown. The DHCP entries use
// the DHCP server's own validators; the error-simulator rule uses the TFTP server's parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/global_settings.h"
#include "records/dhcp_settings_record.h"

namespace quilo::gui {

using Refusal = std::optional<std::string>;

extern const char* const kPortMessage;
extern const char* const kPositiveMessage;
extern const char* const kBlksizeMessage;
extern const char* const kWindowsizeMessage;
extern const char* const kFtpPoolMessage;
extern const char* const kTftpPoolMessage;
extern const char* const kSimulatorMessage;
extern const char* const kAtLeastOneService;
extern const char* const kDirectoryMissing;

// A whole decimal number (blanks around it allowed).
std::optional<long> parse_number(const std::string& text);
Refusal check_port(const std::string& text, int32_t* out);
Refusal check_positive(const std::string& text, int32_t* out);
Refusal check_blksize(const std::string& text, int32_t* out);
Refusal check_windowsize(const std::string& text, int32_t* out);
// "%d:%d" or "%d-%d". FTP: 1 <= low < high <= 65535. TFTP: 0:0, or 1 <= low <= high <= 65535.
Refusal check_ftp_pool(const std::string& text, int32_t* low, int32_t* high);
Refusal check_tftp_pool(const std::string& text, int32_t* low, int32_t* high);
Refusal check_error_simulator(const std::string& text);
Refusal check_user_field(const std::string& text, bool password);
// A directory field of an enabled service must name an existing directory.
Refusal check_directory(const std::string& path, bool service_enabled);
// TFTP and FTP roots are stored with a trailing backslash.
std::string with_trailing_backslash(const std::string& path);

// Copies text into a fixed NUL-terminated field (cut to fit).
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : '\0';
}
template <size_t N>
std::string get_field(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::string(field, n);
}

// The DHCP page as the user left it.
struct DhcpPageInput {
  bool dhcp = false, pdhcp = false, binl = false;
  std::string next_server;  // "Automatic", "None" or an address
  bool bind = false;
  std::string bind_address;
  bool ping = false, persistent = false, static_leases = false;
  std::string pool_first, pool_size, mask, dns, router, boot_file, domain;
  int mac_filter = 0;  // 0 off, 1 ignore, 2 accept
};
struct DhcpPageResult {
  std::string field;    // the control the refusal is anchored at ("" when accepted)
  std::string message;  // the refusal, or a warning when accepted
  bool accepted = false;
};
// Checks the page in its order and stores it into rec and g (service bits, bind address,
// ping and persistence); nothing is stored from a refused page.
DhcpPageResult store_dhcp_page(const DhcpPageInput& in, dhcp::DhcpSettingsRecord& rec, GlobalSettings& g);

// Grid commits: the item's text checked by its group's validator and stored with its parsed
// form. group: 1 options, 2 static leases, 3 MAC filter; index 0..9.
Refusal commit_grid_item(dhcp::DhcpSettingsRecord& rec, int group, int index, const std::string& text);
// BM_Mode "1".."3": stores it; returns the boot-manager boot file of that mode.
std::string set_bm_mode(dhcp::DhcpSettingsRecord& rec, const std::string& text);

}  // namespace quilo::gui
