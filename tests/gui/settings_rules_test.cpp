// The checks of the settings pages: the numeric fields and port pools, the error-simulator rule
// (the TFTP server's own parser) and the DHCP page in its order, with the DHCP server's own
// validators deciding the address, mask, list and boot-file fields.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>

#include "records/dhcp_validators.h"
#include "gui/settings_rules.h"

namespace quilo::gui {
namespace {

TEST(SettingsRules, NumericFieldsAndPools) {
  using Check = Refusal (*)(const std::string&, int32_t*);
  const struct {
    const char* name;
    Check check;
    const char* text;
    const char* message;  // nullptr: accepted
    int32_t stored;
  } cases[] = {
      {"port 69", check_port, "69", nullptr, 69},
      {"port 0", check_port, "0", kPortMessage, 0},
      {"port 65536", check_port, "65536", kPortMessage, 0},
      {"port letters", check_port, "8o", kPortMessage, 0},
      {"timeout 0", check_positive, "0", kPositiveMessage, 0},
      {"timeout 3", check_positive, " 3 ", nullptr, 3},
      {"blksize 7", check_blksize, "7", kBlksizeMessage, 0},
      {"blksize 8", check_blksize, "8", nullptr, 8},
      {"blksize 16384", check_blksize, "16384", nullptr, 16384},
      {"blksize 16385", check_blksize, "16385", kBlksizeMessage, 0},
      {"windowsize 0", check_windowsize, "0", kWindowsizeMessage, 0},
      {"windowsize 64", check_windowsize, "64", nullptr, 64},
      {"windowsize 65", check_windowsize, "65", kWindowsizeMessage, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // v starts at 0 and is only compared when the text is accepted.
    int32_t v = 0;
    auto r = c.check(c.text, &v);
    if (c.message) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.message);
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(v, c.stored);
    }
  }
  const struct {
    const char* name;
    bool tftp;
    const char* text;
    bool accepted;
    int32_t low, high;
  } pools[] = {
      {"TFTP 0:0 lets the system choose", true, "0:0", true, 0, 0},
      {"TFTP equal ends", true, "5000-5000", true, 5000, 5000},
      {"TFTP inverted", true, "6000:5000", false, 0, 0},
      {"TFTP 0 low only", true, "0:100", false, 0, 0},
      {"FTP equal ends refused", false, "2000-2000", false, 0, 0},
      {"FTP range", false, "2000:2100", true, 2000, 2100},
      {"FTP 0:0 refused", false, "0:0", false, 0, 0},
      {"FTP above 65535", false, "2000:70000", false, 0, 0},
      {"no separator", false, "2000", false, 0, 0},
  };
  for (const auto& p : pools) {
    SCOPED_TRACE(p.name);
    // Both ends start at -1, so an accepted pool only passes if the check wrote each end.
    int32_t low = -1, high = -1;
    auto r = p.tftp ? check_tftp_pool(p.text, &low, &high) : check_ftp_pool(p.text, &low, &high);
    EXPECT_EQ(!r, p.accepted);
    if (r) {
      EXPECT_EQ(*r, p.tftp ? kTftpPoolMessage : kFtpPoolMessage);
    }
    if (!r) {
      EXPECT_EQ(low, p.low);
      EXPECT_EQ(high, p.high);
    }
  }
}

TEST(SettingsRules, SimulatorUsersAndDirectories) {
  // Empty text and the "fix" and "random" forms shown pass; the "random|11" value and text of no
  // known form are refused.
  EXPECT_FALSE(check_error_simulator("fix|3,5"));
  EXPECT_FALSE(check_error_simulator("random|4"));
  EXPECT_FALSE(check_error_simulator(""));
  ASSERT_TRUE(check_error_simulator("random|11"));
  EXPECT_EQ(*check_error_simulator("sometimes"), kSimulatorMessage);
  // 31 characters pass and 32 are refused, for user names and passwords alike, each with its own
  // message.
  EXPECT_FALSE(check_user_field(std::string(31, 'u'), false));
  EXPECT_EQ(*check_user_field(std::string(32, 'u'), false), "User name has to be smaller than 32 chars");
  EXPECT_EQ(*check_user_field(std::string(40, 'p'), true), "Password has to be smaller than 32 chars");
  const std::string here = std::filesystem::temp_directory_path().string();
  EXPECT_FALSE(check_directory(here, true));
  // A trailing separator on an existing directory is still accepted.
  EXPECT_FALSE(check_directory(here + "/", true));
  EXPECT_EQ(*check_directory(here + "/no-such-dir-of-quilo", true), kDirectoryMissing);
  EXPECT_FALSE(check_directory("/no-such-dir-of-quilo", false));  // service off: not checked
  EXPECT_FALSE(check_directory("", true));  // empty: the service keeps its default root
  EXPECT_EQ(with_trailing_backslash("/srv/tftp"), "/srv/tftp\\");
  // A path already ending in '/' is returned unchanged; otherwise a backslash is appended.
  EXPECT_EQ(with_trailing_backslash("/srv/tftp/"), "/srv/tftp/");
}

// One DHCP page case: the input, an optional static lease to commit first, and the field and
// message expected back.
struct DhcpCase {
  const char* name;
  DhcpPageInput in;
  const char* static_lease;  // put into slot 1 of the record first
  const char* field;         // "" when accepted
  std::string message;
};

// A DHCP server page that passes every check, used as the base that the refused cases change one
// field of.
DhcpPageInput dhcp_server() {
  DhcpPageInput in;
  in.dhcp = true;
  in.next_server = "Automatic";
  in.pool_first = "10.0.0.100";
  in.pool_size = "20";
  in.mask = "255.255.255.0";
  in.boot_file = "pxelinux.0";
  return in;
}
DhcpPageInput proxy() {
  DhcpPageInput in;
  in.pdhcp = true;
  in.next_server = "Automatic";
  in.boot_file = "pxelinux.0";
  return in;
}
// Takes the base input by value, applies the change and returns the copy, so every case starts
// from a fresh, unmodified base.
template <class F>
DhcpPageInput with(DhcpPageInput in, F f) {
  f(in);
  return in;
}

// Each case breaks one thing, and the expected field names which check refused the page and with
// what message.
TEST(SettingsRules, DhcpPageInOrder) {
  const DhcpCase cases[] = {
      {"DHCP server accepted", dhcp_server(), nullptr, "", ""},
      {"proxyDHCP with Next Server None", with(proxy(), [](auto& i) { i.next_server = "None"; }), nullptr, "next_server",
       "Error: \nProxy DHCP requires an \"Automatic\" or \"User typed\"\nNext Server (siaddr) IP"},
      {"proxyDHCP without boot file or option 67", with(proxy(), [](auto& i) { i.boot_file = ""; }), nullptr, "boot_file",
       "Error: \nproxyDHCP requires a Boot File or DHCP Option 67"},
      {"bad typed next server", with(dhcp_server(), [](auto& i) { i.next_server = "10.0.0.300"; }), nullptr, "next_server",
       dhcp::validate_address("10.0.0.300").message},
      {"bad mask", with(dhcp_server(), [](auto& i) { i.mask = "255.0.255.0"; }), nullptr, "mask",
       dhcp::validate_mask("255.0.255.0").message},
      {"bad router list", with(dhcp_server(), [](auto& i) { i.router = "10.0.0.1,x"; }), nullptr, "router",
       dhcp::validate_address_list(3, "10.0.0.1,x").message},
      {"empty pool, no static lease", with(dhcp_server(), [](auto& i) { i.pool_size = "0"; }), nullptr, "pool_size",
       "Error: \nDHCP Pool is empty and there \nare not static leases defined"},
      {"empty pool, static lease not enabled", with(dhcp_server(), [](auto& i) { i.pool_size = "0"; }),
       "02:11:22:33:44:55|10.0.0.5", "pool_size",
       "Error: \nDHCP Pool is empty and there \nare not static leases available"},
      {"empty pool, static leases on",
       with(dhcp_server(), [](auto& i) {
         i.pool_size = "0";
         i.static_leases = true;
       }),
       "02:11:22:33:44:55|10.0.0.5", "", "DHCP Pool is empty. DHCP server will\nonly assign static leases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed record and settings per case, so nothing from an earlier case can leak in.
    dhcp::DhcpSettingsRecord rec{};
    GlobalSettings g{};
    // Only the TFTP bit is set before storing, so any bit written by a refused page shows up at
    // the final check.
    g.QUILO_Services = kBitTftp;
    if (c.static_lease) {
      // Group 2 holds static leases; storing into index 0 must itself succeed or the case is
      // meaningless.
      ASSERT_FALSE(commit_grid_item(rec, 2, 0, c.static_lease));
    }
    // A byte copy of the record, compared with memcmp after a refusal to prove the page wrote
    // nothing.
    const auto rec_before = rec;
    auto r = store_dhcp_page(c.in, rec, g);
    EXPECT_EQ(r.accepted, std::string(c.field).empty());
    EXPECT_EQ(r.field, c.field);
    // A refusal never comes without a message.
    EXPECT_FALSE(r.message.empty() && !std::string(c.field).empty());
    EXPECT_EQ(r.message, c.message);
    if (!r.accepted) {
      // Nothing is stored from a refused page.
      EXPECT_EQ(std::memcmp(&rec, &rec_before, sizeof rec), 0);
      EXPECT_EQ(g.QUILO_Services, static_cast<int32_t>(kBitTftp));
    }
  }
}

TEST(SettingsRules, DhcpPageStoresBitsAndParsedFields) {
  dhcp::DhcpSettingsRecord rec{};
  GlobalSettings g{};
  g.QUILO_Services = kBitTftp;
  auto in = proxy();
  in.binl = true;
  ASSERT_TRUE(store_dhcp_page(in, rec, g).accepted);
  // A proxyDHCP page sets the DHCP bit as well as its own, and BINL adds its bit; TFTP stays set.
  EXPECT_EQ(g.QUILO_Services, static_cast<int32_t>(kBitTftp | kBitDhcp | kBitPdhcp | kBitBinl));
  // The text "Automatic" is stored as a marker value rather than as an address.
  EXPECT_EQ(rec.next_server, dhcp::kNextServerAutomatic);

  in = dhcp_server();
  in.next_server = "10.0.0.1";
  in.dns = "10.0.0.2,10.0.0.3";
  in.ping = true;
  ASSERT_TRUE(store_dhcp_page(in, rec, g).accepted);
  // The bits are rewritten from the page, not added to: the second page clears the proxyDHCP and
  // BINL bits set by the first.
  EXPECT_EQ(g.QUILO_Services, static_cast<int32_t>(kBitTftp | kBitDhcp));
  EXPECT_EQ(rec.next_server, inet_addr("10.0.0.1"));
  EXPECT_EQ(rec.pool_start, inet_addr("10.0.0.100"));
  EXPECT_EQ(rec.pool_size, 20);
  EXPECT_EQ(rec.mask, inet_addr("255.255.255.0"));
  EXPECT_EQ(g.DHCP_PingAddress, 1);
  auto dns = dhcp::validate_address_list(6, "10.0.0.2,10.0.0.3");
  ASSERT_TRUE(dns);
  // The DNS list is stored as the bytes the DHCP server's own option-6 validator produces for the
  // same text.
  EXPECT_EQ(std::memcmp(rec.dns_option, dns.value->data(), dns.value->size()), 0);
  EXPECT_EQ(std::string(rec.boot_file_text), "pxelinux.0");
  // Storing the boot file text also fills the first entry of the boot file table.
  EXPECT_NE(rec.boot_files[0].name[0], 0);
}

TEST(SettingsRules, GridCommitsUseTheServersValidators) {
  dhcp::DhcpSettingsRecord rec{};
  const struct {
    const char* name;
    int group;
    const char* text;
    bool accepted;
  } cases[] = {
      {"option 42", 1, "42|10.0.0.9", true},
      {"option with a bad address", 1, "42|10.0.0.999", false},
      {"static lease", 2, "02:11:22:33:44:55|10.0.0.5", true},
      {"static lease without address", 2, "02:11:22:33:44:55", false},
      {"MAC filter with mask", 3, "02:11:22:00:00:00|FF:FF:FF:00:00:00", true},
      {"MAC filter garbage", 3, "nonsense", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit_grid_item(rec, c.group, 3, c.text);
    EXPECT_EQ(!r, c.accepted) << (r ? *r : "");
    // An option refusal carries exactly the DHCP server validator's message, not a
    // console-specific one.
    if (c.group == 1 && !c.accepted) {
      EXPECT_EQ(*r, dhcp::validate_option(c.text).message);
    }
  }
  // The accepted entries are stored with their parsed forms.
  EXPECT_EQ(std::string(rec.options[3].text), "42|10.0.0.9");
  // The encoded form begins with the option number, 42 here.
  EXPECT_EQ(rec.options[3].encoded[0], 42);
  EXPECT_EQ(rec.static_leases[3].address, inet_addr("10.0.0.5"));
  EXPECT_EQ(rec.mac_filters[3].mac[2], 0x02);
  EXPECT_EQ(rec.mac_filters[3].mask[4], 0xFF);
  // An empty text clears the item.
  EXPECT_FALSE(commit_grid_item(rec, 2, 3, ""));
  // Clearing zeroes both the stored text and the parsed address.
  EXPECT_EQ(rec.static_leases[3].text[0], 0);
  EXPECT_EQ(rec.static_leases[3].address, 0u);
  // BM_Mode puts the boot manager of its mode in the Boot File field.
  const std::string microsoft = set_bm_mode(rec, "2");
  EXPECT_EQ(rec.bm_mode, 2);
  const std::string own = set_bm_mode(rec, "1");
  EXPECT_EQ(rec.bm_mode, 1);
  // Modes 1 and 2 return different boot manager texts, and mode 1's is not empty.
  EXPECT_NE(microsoft, own);
  EXPECT_FALSE(own.empty());
  set_bm_mode(rec, "3");
  // Mode 3 is stored as text in the record as well as by number.
  EXPECT_EQ(std::string(rec.bm_mode_text), "3");
}

}  // namespace
}  // namespace quilo::gui
