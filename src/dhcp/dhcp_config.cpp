#include "dhcp/dhcp_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "records/dhcp_validators.h"
#include "dhcp/lease_pool.h"
#include "platform/log_sink.h"

namespace quilo::dhcp {
namespace {

void set_text(char* field, size_t size, const std::string& v) {
  std::memset(field, 0, size);
  std::memcpy(field, v.data(), std::min(v.size(), size - 1));
}
template <size_t N>
void set_text(char (&field)[N], const std::string& v) { set_text(field, N, v); }

// Integers as the settings store reads them: leading decimal digits, 0 when none.
int32_t leading_int(const std::string& s) {
  long v = std::strtol(s.c_str(), nullptr, 10);
  return static_cast<int32_t>(v);
}

std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }
template <size_t N>
std::string text_of(const char (&field)[N]) { return text_of(field, N); }

}  // namespace

void fill_boot_file_sizes(DhcpSettingsRecord& rec, const FileSizer& file_size) {
  for (int s = 0; s < kArchSlots; ++s) {
    BootFileEntry& e = rec.boot_files[s];
    e.exists = 0;
    e.blocks = 0;
    if (!e.declared || !file_size) continue;
    if (auto size = file_size(std::string(e.name, strnlen(e.name, sizeof e.name)))) {
      e.exists = 1;
      e.blocks = static_cast<uint32_t>((*size + 511) / 512);
    }
  }
  for (int s = 0; s < kArchSlots; ++s) {
    BootFileEntry& o = rec.option67[s];
    if (!o.declared) continue;
    o.exists = rec.boot_files[s].exists;
    if (o.exists) o.blocks = rec.boot_files[s].blocks;
  }
}

namespace {

// The settings' texts (and the integers) into the record; absent keys leave their fields empty.
void read_setting_texts(DhcpSettingsRecord& rec, const SettingReader& read) {
  auto get = [&](const std::string& key) -> std::optional<std::string> {
    return read ? read(key) : std::nullopt;
  };
  if (auto v = get("DHCP_PoolSize")) rec.pool_size = leading_int(*v);
  if (auto v = get("DHCP_IP_Pool")) set_text(rec.pool_text, *v);
  if (auto v = get("DHCP_IP_NextServer")) set_text(rec.next_server_text, *v);
  if (auto v = get("DHCP_IP_Mask")) set_text(rec.mask_text, *v);
  if (auto v = get("DHCP_BootFile")) set_text(rec.boot_file_text, *v);
  if (auto v = get("DHCP_DefaultGateway")) set_text(rec.router_text, *v);
  if (auto v = get("DHCP_DNS")) set_text(rec.dns_text, *v);
  if (auto v = get("DHCP_DomainName")) set_text(rec.domain_name, *v);
  if (auto v = get("DHCP_LeaseTime")) rec.lease_time = leading_int(*v);
  if (auto v = get("DHCP_ProcStatLeases")) rec.proc_static_leases = leading_int(*v);
  if (auto v = get("DHCP_ProcMacFilter")) rec.proc_mac_filter = leading_int(*v);
  std::string bm_text = "1";
  if (auto v = get("DHCP_BINL_BM_Mode")) bm_text = *v;
  set_text(rec.bm_mode_text, bm_text);
  for (int i = 0; i < kUserOptionSlots; ++i)
    if (auto v = get("DHCP_Option" + std::to_string(i + 1))) set_text(rec.options[i].text, *v);
  for (int i = 0; i < kStaticLeaseSlots; ++i)
    if (auto v = get("DHCP_StaticLease" + std::to_string(i + 1))) set_text(rec.static_leases[i].text, *v);
  for (int i = 0; i < kMacFilterSlots; ++i)
    if (auto v = get("DHCP_MacFilter" + std::to_string(i + 1))) set_text(rec.mac_filters[i].text, *v);
}

// Pool start, mask (dotted only; validated again below) and next server from their texts.
void parse_addresses(DhcpSettingsRecord& rec) {
  rec.pool_start = parse_dotted(text_of(rec.pool_text)).value_or(0);
  rec.mask = parse_dotted(text_of(rec.mask_text)).value_or(0);
  std::string ns = text_of(rec.next_server_text);
  if (ns.empty() || ns == "Automatic")
    rec.next_server = kNextServerAutomatic;
  else if (ns == "None")
    rec.next_server = 0;
  else
    rec.next_server = parse_dotted(ns).value_or(kNextServerAutomatic);
}

// Sizes the pool and loads its leases; then a lease time of 0 becomes two days. False when
// memory cannot be had.
bool prepare_pool(DhcpSettingsRecord& rec, const LoadOptions& opt) {
  if (opt.pool) {
    opt.pool->clear();
    opt.pool->configure(rec.pool_start, rec.pool_size, rec.lease_time ? rec.lease_time : 2880,
                        opt.persist);
  }
  if (rec.pool_size > 0 && opt.pool) {
    try {
      opt.pool->load();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (rec.lease_time == 0) {
    rec.lease_time = 2880;
    process_log().printf(kLogDetail12, "%d, Lease time not specified, set to 2 days",
                         opt.thread_id);
  }
  return true;
}

// With the BINL add-on enabled, an iPXE slot that only inherited the default takes the file
// named for its own architecture: an iPXE EFI client must not be sent the BIOS loader.
void ipxe_slots_follow_their_architecture(BootFileTable& t) {
  static const int kBase[][2] = {{10, 0}, {11, 6}, {12, 7}, {13, 9}};
  for (const auto& [ipxe, base] : kBase) {
    if (t[base].declared && !t[base].inherited && (!t[ipxe].declared || t[ipxe].inherited)) {
      t[ipxe] = t[base];
      t[ipxe].inherited = 1;
    }
  }
}

// The Boot File table (empty when the text does not validate); returned for the option-67 check.
// With the BINL add-on enabled and no Boot File set, the current boot-manager boot file is
// served (what the settings window would have put there); the setting itself stays empty.
BootFileTable parse_boot_file(DhcpSettingsRecord& rec, bool binl_enabled) {
  BootFileTable boot{};
  std::string text = text_of(rec.boot_file_text);
  if (text.empty() && binl_enabled) {
    const std::string mode_text = text_of(rec.bm_mode_text);
    const int mode = mode_text.size() == 1 && mode_text[0] >= '1' && mode_text[0] <= '3' ? mode_text[0] - '0' : 1;
    text = boot_manager_strings(mode).current;
  }
  if (!text.empty()) {
    if (auto t = validate_boot_file(text)) boot = *t.value;
  }
  if (binl_enabled) ipxe_slots_follow_their_architecture(boot);
  std::memcpy(rec.boot_files, boot.data(), sizeof rec.boot_files);
  return boot;
}

// Mask, name servers and routers from their own fields; a text that does not validate leaves
// the parsed form as it was.
void parse_network_fields(DhcpSettingsRecord& rec) {
  if (rec.mask_text[0]) {
    if (auto m = validate_mask(text_of(rec.mask_text))) rec.mask = *m.value;
  }
  if (rec.dns_text[0]) {
    if (auto d = validate_address_list(6, text_of(rec.dns_text)))
      std::memcpy(rec.dns_option, d.value->data(), std::min(d.value->size(), sizeof rec.dns_option));
  }
  if (rec.router_text[0]) {
    if (auto r = validate_address_list(3, text_of(rec.router_text)))
      std::memcpy(rec.router_option, r.value->data(), std::min(r.value->size(), sizeof rec.router_option));
  }
}

// Encodes each user option slot; a slot that does not validate has its text cleared. An
// option-67 slot fills the option-67 table (it must agree with the Boot File) and is skipped
// while the BINL add-on runs.
void encode_user_options(DhcpSettingsRecord& rec, const BootFileTable& boot, bool binl_enabled) {
  for (auto& slot : rec.options) {
    std::string text = text_of(slot.text);
    if (text.empty()) continue;
    if (text.rfind("67|", 0) == 0) {
      if (binl_enabled) continue;
      auto t = validate_option67(text, &boot);
      if (!t) {
        std::memset(slot.text, 0, sizeof slot.text);
        continue;
      }
      std::memcpy(rec.option67, t.value->data(), sizeof rec.option67);
      slot.encoded[0] = 67;
      slot.encoded[1] = 0;
      continue;
    }
    auto e = validate_option(text);
    if (!e) {
      std::memset(slot.text, 0, sizeof slot.text);
      continue;
    }
    std::memcpy(slot.encoded, e.value->data(), std::min(e.value->size(), sizeof slot.encoded));
  }
}

void parse_static_leases_and_filters(DhcpSettingsRecord& rec) {
  for (auto& s : rec.static_leases) {
    if (!s.text[0]) continue;
    if (auto v = validate_static_lease(text_of(s.text))) {
      std::memcpy(s.mac, v.value->mac.data(), 6);
      s.address = v.value->address;
    }
  }
  for (auto& f : rec.mac_filters) {
    if (!f.text[0]) continue;
    if (auto v = validate_mac_filter(text_of(f.text))) {
      std::memcpy(f.mac + 2, v.value->mac.data(), 6);
      std::memcpy(f.mask + 2, v.value->mask.data(), 6);
    }
  }
}

// The boot-manager mode (1 when the text is not 1, 2 or 3), its strings and, in modes 2 and 3,
// the option-252 table.
BootManagerStrings apply_boot_manager_mode(DhcpSettingsRecord& rec) {
  std::string mode_text = text_of(rec.bm_mode_text);
  int mode = mode_text.size() == 1 ? mode_text[0] - '0' : 0;
  if (mode < 1 || mode > 3) {
    mode = 1;
    set_text(rec.bm_mode_text, "1");
  }
  rec.bm_mode = mode;
  BootManagerStrings strings = boot_manager_strings(mode);
  if (!strings.option252.empty()) {
    if (auto t = validate_option252(strings.option252))
      std::memcpy(rec.option252, t.value->data(), sizeof rec.option252);
  }
  return strings;
}

}  // namespace

bool load_dhcp_settings(DhcpSettingsRecord& rec, const SettingReader& read, const LoadOptions& opt,
                        BootManagerStrings* bm) {
  std::memset(&rec, 0, sizeof rec);
  rec.lease_time = 2880;
  read_setting_texts(rec, read);
  parse_addresses(rec);
  if (!prepare_pool(rec, opt)) return false;
  const BootFileTable boot = parse_boot_file(rec, opt.binl_enabled);
  parse_network_fields(rec);
  encode_user_options(rec, boot, opt.binl_enabled);
  if (!opt.binl_enabled) fill_boot_file_sizes(rec, opt.file_size);
  parse_static_leases_and_filters(rec);
  BootManagerStrings strings = apply_boot_manager_mode(rec);
  if (bm) *bm = std::move(strings);
  return true;
}

std::vector<std::pair<std::string, std::string>> dhcp_setting_values(const DhcpSettingsRecord& rec) {
  std::vector<std::pair<std::string, std::string>> v = {
      {"DHCP_PoolSize", std::to_string(rec.pool_size)},
      {"DHCP_IP_Pool", text_of(rec.pool_text)},
      {"DHCP_IP_NextServer", text_of(rec.next_server_text)},
      {"DHCP_IP_Mask", text_of(rec.mask_text)},
      {"DHCP_BootFile", text_of(rec.boot_file_text)},
      {"DHCP_DefaultGateway", text_of(rec.router_text)},
      {"DHCP_DNS", text_of(rec.dns_text)},
      {"DHCP_DomainName", text_of(rec.domain_name)},
      {"DHCP_LeaseTime", std::to_string(rec.lease_time)},
      {"DHCP_ProcStatLeases", std::to_string(rec.proc_static_leases)},
      {"DHCP_ProcMacFilter", std::to_string(rec.proc_mac_filter)},
      {"DHCP_BINL_BM_Mode", text_of(rec.bm_mode_text)}};
  for (int i = 0; i < kUserOptionSlots; ++i)
    v.emplace_back("DHCP_Option" + std::to_string(i + 1), text_of(rec.options[i].text));
  for (int i = 0; i < kStaticLeaseSlots; ++i)
    v.emplace_back("DHCP_StaticLease" + std::to_string(i + 1), text_of(rec.static_leases[i].text));
  for (int i = 0; i < kMacFilterSlots; ++i)
    v.emplace_back("DHCP_MacFilter" + std::to_string(i + 1), text_of(rec.mac_filters[i].text));
  return v;
}

}  // namespace quilo::dhcp
