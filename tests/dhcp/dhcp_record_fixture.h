// DHCP settings records for the tests and the request fuzz target: each field set from the
// text a user would type, through the same validators the settings load uses, so a fixture
// states what it serves instead of copying parsed tables by hand:
//   DhcpSettingsRecord rec{};
//   RecordSetter(rec).pool("10.0.0.10", 5).boot_file("pxelinux.0|7?efi\\boot.efi");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "records/dhcp_settings_record.h"
#include "records/dhcp_validators.h"

namespace quilo::dhcp::test {

// The value of a fixture text that must validate; a fixture that does not is a broken test.
template <class T>
T must(Validated<T> v, std::string_view text) {
  if (!v) {
    std::fprintf(stderr, "fixture text \"%.*s\" does not validate: %s\n",
                 static_cast<int>(text.size()), text.data(), v.message.c_str());
    std::abort();
  }
  return *v.value;
}

// Sets fields of a record in place; the others keep their values.
class RecordSetter {
 public:
  explicit RecordSetter(DhcpSettingsRecord& rec) : rec_(rec) {}

  RecordSetter& pool(std::string_view start, int size) {
    rec_.pool_start = must(validate_address(start), start);
    rec_.pool_size = size;
    return *this;
  }
  RecordSetter& lease_minutes(int minutes) {
    rec_.lease_time = minutes;
    return *this;
  }
  RecordSetter& next_server_automatic() {
    rec_.next_server = kNextServerAutomatic;
    return *this;
  }
  RecordSetter& mask(std::string_view text) {
    rec_.mask = must(validate_mask(text), text);
    return *this;
  }
  RecordSetter& router(std::string_view list) {
    auto e = must(validate_address_list(3, list), list);
    std::memcpy(rec_.router_option, e.data(), e.size());
    return *this;
  }
  RecordSetter& dns(std::string_view list) {
    auto e = must(validate_address_list(6, list), list);
    std::memcpy(rec_.dns_option, e.data(), e.size());
    return *this;
  }
  RecordSetter& domain(std::string_view name) {
    std::memcpy(rec_.domain_name, name.data(), name.size());
    return *this;
  }
  RecordSetter& boot_file(std::string_view text) {
    auto t = must(validate_boot_file(text), text);
    std::memcpy(rec_.boot_files, t.data(), sizeof rec_.boot_files);
    return *this;
  }
  // A user option slot. "67|..." fills the option-67 table and marks the slot as the loader
  // does (without comparing it with the Boot File).
  RecordSetter& option(int slot, std::string_view text) {
    if (text.substr(0, 3) == "67|") {
      auto t = must(validate_option67(text), text);
      std::memcpy(rec_.option67, t.data(), sizeof rec_.option67);
      rec_.options[slot].encoded[0] = 67;
      rec_.options[slot].encoded[1] = 0;
      return *this;
    }
    auto e = must(validate_option(text), text);
    std::memcpy(rec_.options[slot].encoded, e.data(), e.size());
    return *this;
  }
  RecordSetter& option252(std::string_view text) {
    auto t = must(validate_option252(text), text);
    std::memcpy(rec_.option252, t.data(), sizeof rec_.option252);
    return *this;
  }
  RecordSetter& boot_manager_mode(int mode) {
    rec_.bm_mode = mode;
    return *this;
  }

 private:
  DhcpSettingsRecord& rec_;
};

}  // namespace quilo::dhcp::test
