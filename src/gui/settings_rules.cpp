/*
 * Checks the text of settings fields and turns it into the values the settings records hold. Each
 * check returns a Refusal, empty on acceptance or holding the message to show, and writes its
 * outputs only when it accepts. store_dhcp_page applies a whole DHCP page to copies of the DHCP
 * record and the global settings, and copies them back only when every field passes.
 * commit_grid_item handles one row of the options, static lease or MAC filter grids. set_bm_mode
 * fixes the boot manager mode and picks its string.
 */
#include "gui/settings_rules.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/boot_manager_strings.h"
#include "records/dhcp_validators.h"
#include "platform/text.h"
#include "tftp/error_simulator.h"

namespace quilo::gui {

const char* const kPortMessage = "Parameter has to be a numeric value between 1 and 65535 ";
const char* const kPositiveMessage = "Parameter has to be a numeric value greater than 0";
const char* const kBlksizeMessage =
    "Parameter must be a numeric value between 8 and 16384.\nAvoid values > MTU-32; they lead to "
    "IP fragmentation.\ni.e. use 1468 when MTU=1500";
const char* const kWindowsizeMessage = "Parameter must be a numeric value between 1 and 64\ni.e. 16";
const char* const kFtpPoolMessage =
    "Parameter has to be expressed as P_low : P_high\nwhere P_low & P_high are numeric values "
    "between\n1 and 65535 verifying that P_low < P_high";
const char* const kTftpPoolMessage =
    "Parameter has to be expressed as P_low : P_high\nwhere P_low & P_high are numeric values "
    "between\n1 and 65535 verifying that P_low <= P_high.\nWhen 0:0 the OS assigns the ports "
    "automatically.";
const char* const kSimulatorMessage =
    "Wrong format; try i.e.\nfix|block1,block2,...,block10\neven|nErrors\nrandom|nErrors\nwhere:\n"
    "0 < blockN < 4294967296\n0 < nErrors < 11";
const char* const kAtLeastOneService = "At least one service has to be checked";
const char* const kDirectoryMissing = "Directory doesn't exist";

// After trimming, only 1 to 9 decimal digits are accepted, with no sign or inner spaces; nine
// digits keep the value under 10^9, so strtol never overflows. "007" gives 7.
std::optional<long> parse_number(const std::string& text) {
  std::string t(trim(text));
  if (t.empty() || t.size() > 9) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::strtol(t.c_str(), nullptr, 10);
}

namespace {
// On refusal the output is left untouched; for example "0" as a port fails lo=1 and returns
// kPortMessage.
Refusal check_between(const std::string& text, long lo, long hi, const char* message, int32_t* out) {
  auto v = parse_number(text);
  if (!v || *v < lo || *v > hi) return std::string(message);
  *out = static_cast<int32_t>(*v);
  return std::nullopt;
}

bool parse_pool(const std::string& text, long* low, long* high) {
  std::string t(trim(text));
  // The first ':' or '-' splits the text, and parse_number trims each half, so "1000-2000" and
  // "1000 : 2000" both give 1000 and 2000.
  size_t sep = t.find_first_of(":-");
  if (sep == std::string::npos) return false;
  auto a = parse_number(t.substr(0, sep));
  auto b = parse_number(t.substr(sep + 1));
  if (!a || !b) return false;
  *low = *a;
  *high = *b;
  return true;
}
}  // namespace

Refusal check_port(const std::string& text, int32_t* out) { return check_between(text, 1, 65535, kPortMessage, out); }
Refusal check_positive(const std::string& text, int32_t* out) {
  // The upper bound is the largest nine-digit number, the most parse_number can return.
  return check_between(text, 1, 999999999, kPositiveMessage, out);
}
Refusal check_blksize(const std::string& text, int32_t* out) { return check_between(text, 8, 16384, kBlksizeMessage, out); }
Refusal check_windowsize(const std::string& text, int32_t* out) {
  return check_between(text, 1, 64, kWindowsizeMessage, out);
}

Refusal check_ftp_pool(const std::string& text, int32_t* low, int32_t* high) {
  long a = 0, b = 0;
  // FTP needs a strictly rising range: "2000:2000" is refused here but accepted by
  // check_tftp_pool.
  if (!parse_pool(text, &a, &b) || a < 1 || b > 65535 || a >= b) return std::string(kFtpPoolMessage);
  *low = static_cast<int32_t>(a);
  *high = static_cast<int32_t>(b);
  return std::nullopt;
}

Refusal check_tftp_pool(const std::string& text, int32_t* low, int32_t* high) {
  long a = 0, b = 0;
  if (!parse_pool(text, &a, &b)) return std::string(kTftpPoolMessage);
  // 0:0 passes as a case of its own; otherwise equal ends are allowed but both must be 1..65535,
  // so "0:10" is refused.
  if (!(a == 0 && b == 0) && (a < 1 || b > 65535 || a > b)) return std::string(kTftpPoolMessage);
  *low = static_cast<int32_t>(a);
  *high = static_cast<int32_t>(b);
  return std::nullopt;
}

Refusal check_error_simulator(const std::string& text) {
  // An empty field is accepted. Other text must make error_simulator_parse return 1, and the
  // parsed configuration is then discarded.
  if (text.empty()) return std::nullopt;
  tftp::SimulatorConfig cfg;
  if (tftp::error_simulator_parse(text, &cfg) != 1) return std::string(kSimulatorMessage);
  return std::nullopt;
}

Refusal check_user_field(const std::string& text, bool password) {
  // The record's fields hold 31 characters and their NUL.
  if (text.size() < 32) return std::nullopt;
  return std::string(password ? "Password has to be smaller than 32 chars" : "User name has to be smaller than 32 chars");
}

Refusal check_directory(const std::string& path, bool service_enabled) {
  // An empty field leaves the service its default (the directory it was started in, or -s).
  if (!service_enabled || path.empty()) return std::nullopt;
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string(kDirectoryMissing);
  return std::nullopt;
}

std::string with_trailing_backslash(const std::string& path) {
  // An empty path stays empty so the service keeps its default; "C:\tftp" becomes "C:\tftp\".
  if (path.empty() || path.back() == '\\' || path.back() == '/') return path;
  return path + "\\";
}

namespace {
bool has_option67(const dhcp::DhcpSettingsRecord& rec) {
  for (const auto& o : rec.options)
    if (std::strncmp(o.text, "67|", 3) == 0) return true;
  return false;
}
bool any_static_lease(const dhcp::DhcpSettingsRecord& rec) {
  for (const auto& s : rec.static_leases)
    if (s.text[0]) return true;
  return false;
}
DhcpPageResult refuse(const char* field, std::string message) {
  return DhcpPageResult{field, std::move(message), false};
}
}  // namespace

DhcpPageResult store_dhcp_page(const DhcpPageInput& in, dhcp::DhcpSettingsRecord& rec_out, GlobalSettings& g_out) {
  // On copies, a refusal part way through leaves both caller records unchanged, even for fields
  // already handled.
  dhcp::DhcpSettingsRecord rec = rec_out;
  GlobalSettings g = g_out;
  // Service bits.
  uint32_t bits = static_cast<uint32_t>(g.QUILO_Services) & ~uint32_t(kBitDhcp | kBitPdhcp | kBitBinl);
  if (in.pdhcp) bits |= kBitDhcp | kBitPdhcp;
  else if (in.dhcp) bits |= kBitDhcp;
  if (in.binl) bits |= kBitBinl;
  g.QUILO_Services = static_cast<int32_t>(bits);

  // Next server.
  if (in.next_server == "Automatic" || in.next_server.empty()) {
    rec.next_server = dhcp::kNextServerAutomatic;
    set_field(rec.next_server_text, "Automatic");
  } else if (in.next_server == "None") {
    if (in.pdhcp)
      return refuse("next_server", "Error: \nProxy DHCP requires an \"Automatic\" or \"User typed\"\nNext Server (siaddr) IP");
    rec.next_server = 0;
    set_field(rec.next_server_text, "None");
  } else {
    auto a = dhcp::validate_address(in.next_server);
    if (!a) return refuse("next_server", a.message);
    rec.next_server = *a.value;
    set_field(rec.next_server_text, in.next_server);
  }
  // The bind address is cut to 15 characters, and cleared when binding is off.
  set_field(g.DHCP_LocalIP, in.bind ? in.bind_address.substr(0, 15) : std::string());
  g.DHCP_PingAddress = in.ping ? 1 : 0;
  g.DHCP_PersistantLeases = in.persistent ? 1 : 0;
  rec.proc_static_leases = in.static_leases ? 1 : 0;
  rec.proc_mac_filter = in.mac_filter;

  // An empty pool size counts as 0, which the pool check at the end then weighs against the static
  // leases.
  auto size = parse_number(in.pool_size.empty() ? "0" : in.pool_size);
  if (!size) return refuse("pool_size", "Parameter has to be a numeric value");
  rec.pool_size = static_cast<int32_t>(*size);

  // Pool start, mask, DNS and router are handled only for plain DHCP; with proxy DHCP or DHCP off,
  // their stored values are kept as they were.
  if (in.dhcp && !in.pdhcp) {
    if (in.pool_first.empty()) {
      rec.pool_start = 0;
      set_field(rec.pool_text, "");
    } else {
      auto a = dhcp::validate_address(in.pool_first);
      if (!a) return refuse("pool_first", a.message);
      rec.pool_start = *a.value;
      set_field(rec.pool_text, in.pool_first);
    }
    if (in.mask.empty()) {
      rec.mask = 0;
      set_field(rec.mask_text, "");
    } else {
      auto m = dhcp::validate_mask(in.mask);
      if (!m) return refuse("mask", m.message);
      rec.mask = *m.value;
      set_field(rec.mask_text, in.mask);
    }
    // The option buffer is zeroed before validation and the result copied up to the buffer's size,
    // so a short list leaves zeros after it.
    std::memset(rec.dns_option, 0, sizeof rec.dns_option);
    set_field(rec.dns_text, in.dns);
    if (!in.dns.empty()) {
      auto d = dhcp::validate_address_list(6, in.dns);
      if (!d) return refuse("dns", d.message);
      std::memcpy(rec.dns_option, d.value->data(), std::min(d.value->size(), sizeof rec.dns_option));
    }
    std::memset(rec.router_option, 0, sizeof rec.router_option);
    set_field(rec.router_text, in.router);
    if (!in.router.empty()) {
      auto r = dhcp::validate_address_list(3, in.router);
      if (!r) return refuse("router", r.message);
      std::memcpy(rec.router_option, r.value->data(), std::min(r.value->size(), sizeof rec.router_option));
    }
  }

  // Boot file.
  set_field(rec.boot_file_text, in.boot_file);
  // An empty boot file clears the boot file table, while its empty text is still stored.
  if (in.boot_file.empty()) {
    std::memset(rec.boot_files, 0, sizeof rec.boot_files);
  } else {
    dhcp::BootFileTable opt67{};
    std::memcpy(opt67.data(), rec.option67, sizeof rec.option67);
    // The boot file is checked against the option-67 table only when an option row starts with
    // "67|" and that table is not empty.
    const bool compare = has_option67(rec) && !dhcp::table_empty(opt67);
    auto t = dhcp::validate_boot_file(in.boot_file, compare ? &opt67 : nullptr);
    if (!t) return refuse("boot_file", t.message);
    std::memcpy(rec.boot_files, t.value->data(), sizeof rec.boot_files);
  }
  // An empty boot file is accepted under proxy DHCP when an option 67 row exists.
  if (in.pdhcp && in.boot_file.empty() && !has_option67(rec))
    return refuse("boot_file", "Error: \nproxyDHCP requires a Boot File or DHCP Option 67");
  set_field(rec.domain_name, in.domain);

  std::string warning;
  // A zero pool under plain DHCP is accepted only with static lease processing on and at least one
  // lease defined, and then returns success with a warning. Leases defined with processing off, or
  // no leases at all, are refused.
  if (in.dhcp && !in.pdhcp && rec.pool_size == 0) {
    if (in.static_leases && any_static_lease(rec))
      warning = "DHCP Pool is empty. DHCP server will\nonly assign static leases";
    else if (any_static_lease(rec))
      return refuse("pool_size", "Error: \nDHCP Pool is empty and there \nare not static leases available");
    else
      return refuse("pool_size", "Error: \nDHCP Pool is empty and there \nare not static leases defined");
  }
  rec_out = rec;
  g_out = g;
  return DhcpPageResult{"", warning, true};
}

Refusal commit_grid_item(dhcp::DhcpSettingsRecord& rec, int group, int index, const std::string& text) {
  // Each grid has ten rows; an index outside 0..9 is refused before the group is looked at.
  if (index < 0 || index >= 10) return std::string("no such item");
  switch (group) {
    case 1: {
      auto& slot = rec.options[index];
      // An empty row clears the whole slot and is always accepted.
      if (text.empty()) {
        std::memset(&slot, 0, sizeof slot);
        return std::nullopt;
      }
      // An option 67 row is encoded into rec.option67, checked against the boot file table when a
      // boot file text is set. The slot keeps only its text and 67 as its first encoded byte.
      if (text.rfind("67|", 0) == 0) {
        dhcp::BootFileTable boot{};
        std::memcpy(boot.data(), rec.boot_files, sizeof rec.boot_files);
        auto t = dhcp::validate_option67(text, rec.boot_file_text[0] ? &boot : nullptr);
        if (!t) return t.message;
        std::memcpy(rec.option67, t.value->data(), sizeof rec.option67);
        std::memset(&slot, 0, sizeof slot);
        set_field(slot.text, text);
        slot.encoded[0] = 67;
        return std::nullopt;
      }
      auto e = dhcp::validate_option(text);
      if (!e) return e.message;
      std::memset(&slot, 0, sizeof slot);
      set_field(slot.text, text);
      // Encoded bytes beyond the slot's size are dropped.
      std::memcpy(slot.encoded, e.value->data(), std::min(e.value->size(), sizeof slot.encoded));
      return std::nullopt;
    }
    case 2: {
      auto& slot = rec.static_leases[index];
      if (text.empty()) {
        std::memset(&slot, 0, sizeof slot);
        return std::nullopt;
      }
      auto v = dhcp::validate_static_lease(text);
      if (!v) return v.message;
      std::memset(&slot, 0, sizeof slot);
      set_field(slot.text, text);
      std::memcpy(slot.mac, v.value->mac.data(), 6);
      slot.address = v.value->address;
      return std::nullopt;
    }
    case 3: {
      auto& slot = rec.mac_filters[index];
      if (text.empty()) {
        std::memset(&slot, 0, sizeof slot);
        return std::nullopt;
      }
      auto v = dhcp::validate_mac_filter(text);
      if (!v) return v.message;
      std::memset(&slot, 0, sizeof slot);
      set_field(slot.text, text);
      // MAC and mask are written from byte 2 of their fields.
      std::memcpy(slot.mac + 2, v.value->mac.data(), 6);
      std::memcpy(slot.mask + 2, v.value->mask.data(), 6);
      return std::nullopt;
    }
  }
  // Groups other than 1, 2 and 3 are refused.
  return std::string("no such group");
}

std::string set_bm_mode(dhcp::DhcpSettingsRecord& rec, const std::string& text) {
  // Only a single digit 1..3 is kept. Anything else becomes mode 1: "4" because it is out of
  // range, "12" and "" because they are not one character. The stored text always matches the
  // mode.
  int mode = text.size() == 1 ? text[0] - '0' : 1;
  if (mode < 1 || mode > 3) mode = 1;
  set_field(rec.bm_mode_text, std::to_string(mode));
  rec.bm_mode = mode;
  auto s = dhcp::boot_manager_strings(mode);
  // Mode 1 returns the pxequilo string; modes 2 and 3 return the microsoft one.
  return mode == 1 ? s.pxequilo : s.microsoft;
}

}  // namespace quilo::gui
