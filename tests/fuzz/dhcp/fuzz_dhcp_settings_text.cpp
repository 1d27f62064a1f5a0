// The settings validators, the boot-file syntax and the MAC list and vendor parsers over
// arbitrary text.
#include <cstdint>
#include <string>
#include <string_view>

#include "records/dhcp_validators.h"
#include "dhcp/mac_filter_list.h"
#include "dhcp/mac_vendors.h"

using namespace quilo::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Settings fields are at most 570 characters.
  std::string text(reinterpret_cast<const char*>(data), size > 600 ? 600 : size);
  auto o = validate_option(text);
  // An accepted option value holds 2 to 257 bytes.
  if (o && (o.value->size() < 2 || o.value->size() > 257)) __builtin_trap();
  // A refusal always carries a message.
  if (!o && o.message.empty()) __builtin_trap();
  auto b = validate_boot_file(text);
  if (b) {
    // Every accepted boot-file entry is at most 128 long.
    for (const auto& e : *b.value)
      if (e.length > 128) __builtin_trap();
  }
  (void)validate_option67(text);
  (void)validate_option252(text);
  (void)validate_option67("67|" + text);
  (void)validate_option252("252|" + text);
  (void)validate_mask(text);
  (void)validate_address_list(3, text);
  (void)validate_address_list(6, text);
  (void)validate_address(text);
  (void)validate_mac_filter(text);
  (void)validate_static_lease(text);
  (void)parse_mac_list(text);
  VendorTable t;
  t.load_text(text);
  uint8_t mac[6] = {0, 0x1B, 0xC5, 0, 0x10, 0};
  // However many vendor names the text loads, the formatted MAC stays at most 31 characters.
  if (format_mac(mac, &t).size() > 31) __builtin_trap();
  return 0;
}
