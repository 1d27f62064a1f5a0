// The load sequence of the DHCP settings, vendor names, MAC text form and filter lists.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dhcp/dhcp_config.h"
#include "records/dhcp_validators.h"
#include "dhcp/lease_pool.h"
#include "dhcp/mac_filter_list.h"
#include "dhcp/mac_vendors.h"
#include "dhcp_test_util.h"

namespace quilo::dhcp {
namespace {

// A missing key and an empty value both give nullopt, the same rule the settings file follows,
// where an empty value counts as absent.
SettingReader reader(std::map<std::string, std::string> m) {
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadSettings, SequenceFillsParsedFields) {
  test::LogCapture log;
  DhcpSettingsRecord rec;
  LoadOptions opt;
  // Only pxelinux.0 has a size (26759 bytes); every other boot file reads as absent.
  opt.file_size = [](const std::string& n) -> std::optional<uint64_t> {
    if (n == "pxelinux.0") return 26759;
    return std::nullopt;
  };
  BootManagerStrings bm;
  ASSERT_TRUE(load_dhcp_settings(rec, reader({{"DHCP_IP_Pool", "10.0.0.100"}, {"DHCP_PoolSize", "20"},
                                              {"DHCP_IP_Mask", "/24"}, {"DHCP_IP_NextServer", "None"},
                                              {"DHCP_DefaultGateway", "10.0.0.1"},
                                              {"DHCP_DNS", "10.0.0.2,10.0.0.3"},
                                              {"DHCP_BootFile", "pxelinux.0|9?efi64.efi"},
                                              {"DHCP_LeaseTime", "0"},
                                              {"DHCP_Option1", "42|10.0.0.5"},
                                              {"DHCP_Option2", "26|67"},
                                              {"DHCP_Option3", "67|pxelinux.0"},
                                              {"DHCP_StaticLease1", "01:02:03:04:05:06|10.0.0.7"},
                                              {"DHCP_MacFilter1", "01:02:03:00:00:00|FF:FF:FF:00:00:00"},
                                              {"DHCP_BINL_BM_Mode", "12"}}),
                                 opt, &bm));
  EXPECT_EQ(rec.pool_start + 0, *parse_dotted("10.0.0.100"));
  EXPECT_EQ(rec.mask + 0, *parse_dotted("255.255.255.0"));
  EXPECT_EQ(rec.next_server + 0, 0u);
  EXPECT_EQ(rec.lease_time + 0, 2880);
  EXPECT_TRUE(log.has("0, Lease time not specified, set to 2 days", 12));
  // Router and DNS values are kept already encoded: option code 3 first, and for DNS a length of 8
  // for two addresses.
  EXPECT_EQ(rec.router_option[0], 3);
  EXPECT_EQ(rec.dns_option[1], 8);
  // Option slot 1 encodes with code 42; slot 2 fails to parse and loses its text; slot 3, option
  // 67, is refused because DHCP_BootFile is set.
  EXPECT_EQ(rec.options[0].encoded[0], 42);
  EXPECT_STREQ(rec.options[1].text, "") << "a failing slot has its text cleared";
  EXPECT_FALSE(option_slot_used(rec.options[1]));
  EXPECT_STREQ(rec.options[2].text, "") << "option 67 refused while a Boot File is set";
  EXPECT_EQ(rec.boot_files[0].exists + 0, 1u);
  // 26759 bytes in 512-byte blocks is 52.26, rounded up to 53; the entry for tag 9 exists only if
  // file_size knows efi64.efi, which it does not.
  EXPECT_EQ(rec.boot_files[0].blocks + 0, 53u);
  EXPECT_EQ(rec.boot_files[9].exists + 0, 0u);
  EXPECT_EQ(rec.static_leases[0].address + 0, *parse_dotted("10.0.0.7"));
  EXPECT_EQ(rec.mac_filters[0].mask[4], 0xFF);
  EXPECT_EQ(rec.mac_filters[0].mask[5], 0);
  uint8_t m1[6] = {1, 2, 3, 9, 9, 9}, m2[6] = {1, 2, 4, 0, 0, 0};
  // m1 shares its first three bytes with the filter and matches; m2 differs in the third byte and
  // does not.
  EXPECT_TRUE(mac_filter_matches(rec.mac_filters[0], m1));
  EXPECT_FALSE(mac_filter_matches(rec.mac_filters[0], m2));
  // A mode text of "12" is stored as mode 1 with text "1", and mode 1 fills bm.current with a
  // default path followed by one path per tag 6, 7 and 9.
  EXPECT_EQ(rec.bm_mode + 0, 1);
  EXPECT_STREQ(rec.bm_mode_text, "1");
  EXPECT_EQ(bm.current, "\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\PXEQUILO\\EFI32\\pxequilo.efi|7?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi|9?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi");
}

TEST(LoadSettings, Option67AndBootManagerMode2) {
  DhcpSettingsRecord rec;
  LoadOptions opt;
  // Every file is 1024 bytes here, and no Boot File is set, so option 67 is accepted in slot 1.
  opt.file_size = [](const std::string&) -> std::optional<uint64_t> { return 1024; };
  BootManagerStrings bm;
  ASSERT_TRUE(load_dhcp_settings(rec, reader({{"DHCP_Option1", "67|pxelinux.0"}, {"DHCP_BINL_BM_Mode", "2"}}), opt, &bm));
  EXPECT_EQ(rec.options[0].encoded[0], 67);
  EXPECT_EQ(rec.options[0].encoded[1], 0);
  EXPECT_STREQ(rec.option67[4].name, "pxelinux.0");
  EXPECT_EQ(rec.option67[4].exists + 0, 0u) << "copied from the (empty) boot-file table";
  // Mode 2 builds the option 252 string with one path per tag and copies each path into option252
  // at its tag, leaving entry 0 undeclared; the next server becomes kNextServerAutomatic.
  EXPECT_EQ(rec.bm_mode + 0, 2);
  EXPECT_EQ(bm.option252, "252|6?\\BM\\MICROSOFT\\EFI32\\bcd|7?\\BM\\MICROSOFT\\EFI64\\bcd|9?\\BM\\MICROSOFT\\EFI64\\bcd");
  EXPECT_STREQ(rec.option252[9].name, "\\BM\\MICROSOFT\\EFI64\\bcd");
  EXPECT_EQ(rec.option252[0].declared + 0, 0u);
  EXPECT_EQ(rec.next_server + 0, kNextServerAutomatic);

  // With the BINL add-on on, an option 67 slot is skipped and stays unencoded.
  opt.binl_enabled = true;
  ASSERT_TRUE(load_dhcp_settings(rec, reader({{"DHCP_Option1", "67|pxelinux.0"}}), opt));
  EXPECT_FALSE(option_slot_used(rec.options[0]));
  EXPECT_STREQ(rec.options[0].text, "67|pxelinux.0");

  auto values = dhcp_setting_values(rec);
  // Values come out as 42 name and value pairs, DHCP_PoolSize first and DHCP_MacFilter10 last; the
  // slot skipped under BINL still gives back its text unchanged.
  ASSERT_EQ(values.size(), 42u);
  EXPECT_EQ(values[0].first, "DHCP_PoolSize");
  EXPECT_EQ(values[12].first, "DHCP_Option1");
  EXPECT_EQ(values[12].second, "67|pxelinux.0");
  EXPECT_EQ(values[41].first, "DHCP_MacFilter10");
}

TEST(Vendors, LookupOrderAndTextForm) {
  VendorTable t;
  t.load_text("# comment\n"
              "00:1B:C5\tConverge # trailing\n"
              "00:1B:C5:00:10:00/36\tOpenRBco\n"
              "00-1B-C5-00-10-00/36 Ignored\n"
              "52:54:00\tQEMUvirtualMachine\n"
              "AA.BB.CC  First\n"
              "AA.BB.CC  Second\n"
              "01:02:03:04:05:06 FullMac\n"
              "0:1:2 Short\n");
  uint8_t in_block[6] = {0x00, 0x1B, 0xC5, 0x00, 0x10, 0x42};
  uint8_t in_oui[6] = {0x00, 0x1B, 0xC5, 0x00, 0x20, 0x00};
  uint8_t group[6] = {0x53, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint8_t unknown[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  uint8_t user[6] = {0xAA, 0xBB, 0xCC, 1, 2, 3};
  uint8_t shortform[6] = {0, 1, 2, 3, 4, 5};
  // The text form is the vendor name, a slash, then the MAC in upper-case hex with colons; the /36
  // block entry is chosen before the three-byte entry that also covers in_block.
  EXPECT_EQ(format_mac(in_block, &t), "OpenRBco/00:1B:C5:00:10:42");
  EXPECT_EQ(format_mac(in_oui, &t), "Converge/00:1B:C5:00:20:00");
  // The first byte 0x53 differs from the listed 52 only in its lowest bit and still finds the QEMU
  // entry, whose name is cut to 8 characters.
  EXPECT_EQ(format_mac(group, &t), "QEMUvirt/53:54:00:12:34:56");
  EXPECT_EQ(format_mac(unknown, &t), "?/10:20:30:40:50:60");
  // Of two lines for the same three bytes, "Second" is the one found, and "0:1:2" reads as
  // 00:01:02.
  EXPECT_EQ(format_mac(user, &t), "Second/AA:BB:CC:01:02:03");
  EXPECT_EQ(format_mac(shortform, &t), "Short/00:01:02:03:04:05");
  EXPECT_EQ(format_mac(unknown, nullptr), "10:20:30:40:50:60");
  VendorTable longname;
  longname.load_text("00:1B:C5:00:10:00/36\tAVeryLongVendorNameThatGoesOnAndOn\n");
  // 31 characters is a vendor part of 13, the slash and the 17-character MAC.
  EXPECT_EQ(format_mac(in_block, &longname).size(), 31u);

  VendorTable embedded;
  embedded.load_text(embedded_vendor_list());
  EXPECT_GT(embedded.size(), 1000u) << "the manuf list was embedded";
  uint8_t qemu[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // The embedded list holds over 1000 entries and knows 52:54:00.
  EXPECT_NE(format_mac(qemu, &embedded).substr(0, 2), "?/");
}

TEST(FilterList, ParsesFirstWordOfEachLine) {
  // Only the first word of each line counts, '#' ends it, and ':', '-' or '.' are accepted when
  // used alike through the word; the five-byte, non-hex and mixed-separator words are dropped,
  // leaving 3 addresses.
  auto macs = parse_mac_list("# list\n52:54:00:12:34:56 a pc\n  aa-bb-cc-dd-ee-ff\n01.02.03.04.05.06#x\n"
                             "01:02:03:04:05\nzz:zz:zz:zz:zz:zz\n01:02-03:04:05:06\n");
  EXPECT_EQ(macs.size(), 3u);
  EXPECT_TRUE(macs.count({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_TRUE(macs.count({1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace quilo::dhcp
