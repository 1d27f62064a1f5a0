// The DHCP settings record: every DHCP setting with its parsed form, 17704 bytes. It travels
// whole over the console link (messages 105 and 208), so its layout is a wire format:
// integers little-endian, addresses in network order, texts NUL-terminated in their fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/console_messages.h"

namespace quilo::dhcp {

constexpr int kArchSlots = 14;
constexpr int kUserOptionSlots = 10;
constexpr int kStaticLeaseSlots = 10;
constexpr int kMacFilterSlots = 10;

#pragma pack(push, 1)
// One architecture slot of a boot-file table (boot file, option 67 or option 252).
struct BootFileEntry {
  uint8_t code;        // 0 boot file, 67, 252
  uint8_t length;      // name length (+1 for the NUL when code is 0)
  char name[129];
  uint32_t blocks;     // size in 512-byte blocks, rounded up; 0 when unknown
  uint32_t declared;
  uint32_t inherited;
  uint32_t exists;
};

struct UserOptionSlot {
  char text[570];
  uint8_t encoded[270];  // code, length, data
};

struct StaticLeaseSlot {
  char text[50];
  uint8_t mac[6];
  uint32_t address;  // network order
};

struct MacFilterSlot {
  char text[50];
  uint8_t reserved[6];
  uint8_t mac[8];   // two zero bytes, then the MAC
  uint8_t mask[8];  // two zero bytes, then the mask
};

struct DhcpSettingsRecord {
  char pool_text[16];
  uint32_t pool_start;       // network order
  int32_t pool_size;
  char next_server_text[16];
  uint32_t next_server;      // 255.255.255.255 automatic, 0 none
  char mask_text[16];
  uint32_t mask;             // network order
  char dns_text[270];
  uint8_t dns_option[270];
  char router_text[270];
  uint8_t router_option[270];
  char boot_file_text[512];
  char domain_name[128];
  int32_t lease_time;        // minutes
  int32_t reserved;
  int32_t proc_static_leases;
  int32_t proc_mac_filter;
  UserOptionSlot options[kUserOptionSlots];
  StaticLeaseSlot static_leases[kStaticLeaseSlots];
  MacFilterSlot mac_filters[kMacFilterSlots];
  BootFileEntry boot_files[kArchSlots];
  BootFileEntry option67[kArchSlots];
  BootFileEntry option252[kArchSlots];
  uint8_t list_mode;         // 0 none, 1 white list, 2 black list
  char bm_mode_text[5];
  int32_t bm_mode;
};
#pragma pack(pop)

static_assert(sizeof(BootFileEntry) == 147);
static_assert(offsetof(BootFileEntry, name) == 2);
static_assert(offsetof(BootFileEntry, blocks) == 131);
static_assert(offsetof(BootFileEntry, declared) == 135);
static_assert(offsetof(BootFileEntry, inherited) == 139);
static_assert(offsetof(BootFileEntry, exists) == 143);
static_assert(sizeof(UserOptionSlot) == 840);
static_assert(sizeof(StaticLeaseSlot) == 60);
static_assert(sizeof(MacFilterSlot) == 72);
static_assert(offsetof(MacFilterSlot, mac) == 56);
static_assert(offsetof(MacFilterSlot, mask) == 64);

static_assert(sizeof(DhcpSettingsRecord) == 17704);
static_assert(sizeof(DhcpSettingsRecord) == kDhcpSettingsRecordSize);
#define QUILO_DHCP_AT(field, off) \
  static_assert(offsetof(DhcpSettingsRecord, field) == (off), #field)
QUILO_DHCP_AT(pool_text, 0);
QUILO_DHCP_AT(pool_start, 16);
QUILO_DHCP_AT(pool_size, 20);
QUILO_DHCP_AT(next_server_text, 24);
QUILO_DHCP_AT(next_server, 40);
QUILO_DHCP_AT(mask_text, 44);
QUILO_DHCP_AT(mask, 60);
QUILO_DHCP_AT(dns_text, 64);
QUILO_DHCP_AT(dns_option, 334);
QUILO_DHCP_AT(router_text, 604);
QUILO_DHCP_AT(router_option, 874);
QUILO_DHCP_AT(boot_file_text, 1144);
QUILO_DHCP_AT(domain_name, 1656);
QUILO_DHCP_AT(lease_time, 1784);
QUILO_DHCP_AT(reserved, 1788);
QUILO_DHCP_AT(proc_static_leases, 1792);
QUILO_DHCP_AT(proc_mac_filter, 1796);
QUILO_DHCP_AT(options, 1800);
QUILO_DHCP_AT(static_leases, 10200);
QUILO_DHCP_AT(mac_filters, 10800);
QUILO_DHCP_AT(boot_files, 11520);
QUILO_DHCP_AT(option67, 13578);
QUILO_DHCP_AT(option252, 15636);
QUILO_DHCP_AT(list_mode, 17694);
QUILO_DHCP_AT(bm_mode_text, 17695);
QUILO_DHCP_AT(bm_mode, 17700);
#undef QUILO_DHCP_AT

constexpr uint32_t kNextServerAutomatic = 0xFFFFFFFFu;

// A user option slot is used when the first four bytes of its encoded form are not all zero.
inline bool option_slot_used(const UserOptionSlot& s) {
  return s.encoded[0] | s.encoded[1] | s.encoded[2] | s.encoded[3];
}

}  // namespace quilo::dhcp
