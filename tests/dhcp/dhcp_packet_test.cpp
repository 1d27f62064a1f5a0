// Option search, request classification and the three answer builders against literal bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "dhcp/dhcp_answer.h"
#include "dhcp/dhcp_packet.h"
#include "records/dhcp_validators.h"
#include "dhcp_record_fixture.h"
#include "dhcp_test_util.h"

namespace quilo::dhcp {
namespace {

using test::Bytes;
using test::make_request;
using test::opt_text;

// Option 93 payloads: two bytes each, holding the client architecture number.
const Bytes kArch0 = {0, 0}, kArch6 = {0, 6}, kArch7 = {0, 7}, kArch9 = {0, 9}, kArch11 = {0, 11};
const std::string kPxe7 = "PXEClient:Arch:00007:UNDI:003016";

// Slots, traced from the cases: without iPXE the slot is the arch (7, 9) or 0 when the arch is
// unknown; with iPXE, arch 6, 7 and 9 map to 11, 12 and 13, unknown maps to 10, and arch 1 stays
// 1.
TEST(Classify, ArchitectureSlotsAndNames) {
  struct Case {
    const char* name;
    Bytes msg;
    int type, arch, slot;
    bool pxe, ipxe;
  } cases[] = {
      {"pxe arch7 ipxe", make_request({{53, {1}}, opt_text(60, kPxe7), {93, kArch7}, opt_text(77, "iPXE")}), 1, 7, 12, true, true},
      {"pxe arch7", make_request({{53, {1}}, opt_text(60, kPxe7), {93, kArch7}}), 1, 7, 7, true, false},
      {"arch 11 is unknown", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch11}}), 1, kArchUnknown, 0, true, false},
      {"arch 11 ipxe", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch11}, opt_text(77, "gPXE")}), 1, kArchUnknown, 10, true, true},
      {"93 without 60", make_request({{53, {3}}, {93, kArch9}, opt_text(77, "iPXE")}), 3, kArchUnknown, 0, false, false},
      {"77 with NUL", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch9}, {77, {'i', 'P', 'X', 'E', 0}}}), 1, 9, 9, true, false},
      {"arch6 ipxe", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch6}, opt_text(77, "iPXE")}), 1, 6, 11, true, true},
      {"arch9 ipxe", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch9}, opt_text(77, "iPXE")}), 1, 9, 13, true, true},
      {"arch 1 ipxe keeps 1", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, {0, 1}}, opt_text(77, "iPXE")}), 1, 1, 1, true, true},
      {"93 of three bytes", make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, {0, 0, 7}}}), 1, kArchUnknown, 0, true, false},
      {"other class", make_request({{53, {1}}, opt_text(60, "MSFT 5.0")}), 1, kArchUnknown, 0, false, false},
      {"no cookie", make_request({{53, {1}}, opt_text(60, "PXEClient")}, nullptr, false), 0, kArchUnknown, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Classification k = classify_request(c.msg);
    EXPECT_EQ(k.message_type, c.type);
    EXPECT_EQ(k.arch, c.arch);
    EXPECT_EQ(k.slot, c.slot);
    EXPECT_EQ(k.pxe, c.pxe);
    EXPECT_EQ(k.ipxe, c.ipxe);
  }
  EXPECT_STREQ(arch_name(kArchUnknown), "-");
  EXPECT_STREQ(arch_name(7), "\"EFI BC\"");
  EXPECT_STREQ(message_type_name(0), "BootP");
  EXPECT_STREQ(message_type_name(8), "DHCPINFORM");
  EXPECT_STREQ(message_type_name(9), "Invalid Pkt");
}

TEST(Classify, ClassIdCutTo32Bytes) {
  // A 40-character option 60 is kept as its first 32 characters.
  Bytes m = make_request({{53, {1}}, opt_text(60, std::string(40, 'A'))});
  Classification k = classify_request(m);
  EXPECT_EQ(std::string(k.class_id), std::string(32, 'A'));
}

TEST(FindOption, MalformedLengthsNeverReadOutside) {
  // An option whose length runs past the message's end: the wanted option is not found.
  Bytes m(300, 0);
  m[0] = 1;
  std::memcpy(&m[236], kMagicCookie, 4);
  // Option 12 claims 200 bytes starting at 242, which would end at 442, past the 300-byte message.
  m[240] = 12;
  m[241] = 200;
  EXPECT_FALSE(find_option(m, 12));
  // The walk stops at the bad option instead of skipping past it, so option 53 is not found
  // either.
  EXPECT_FALSE(find_option(m, 53));
  // Pads advance one byte; the walk stops at 1219.
  Bytes big(kDhcpBufferSize, 0);
  std::memcpy(&big[236], kMagicCookie, 4);
  big[1218] = 53;
  big[1219] = 1;
  EXPECT_TRUE(find_option(big, 53));
  Bytes far(kDhcpBufferSize, 0);
  std::memcpy(&far[236], kMagicCookie, 4);
  far[1220] = 53;
  EXPECT_FALSE(find_option(far, 53));
  // No cookie, no options.
  Bytes bootp = make_request({{53, {1}}}, nullptr, false);
  EXPECT_FALSE(find_option(bootp, 53));
}

// A record with mask, router, name server, domain, one user option and boot file pxelinux.0.
DhcpSettingsRecord sample_record() {
  DhcpSettingsRecord rec{};
  test::RecordSetter(rec)
      .lease_minutes(2880)
      .mask("255.255.255.0")
      .router("10.0.0.1")
      .dns("10.0.0.2")
      .domain("lab")
      .boot_file("pxelinux.0|7?efi\\syslinux.efi")
      .option(0, "42|10.0.0.3")
      .next_server_automatic()
      .boot_manager_mode(1);
  // Sets the value of option 13 to 53 for slot 0 (13, 2, 0, 53 below).
  rec.boot_files[0].blocks = 53;
  return rec;
}

// Returns the options, from just after the cookie at 240 up to the answer's length.
Bytes options_of(const Bytes& m, size_t len) { return Bytes(m.begin() + 240, m.begin() + len); }

TEST(Builders, DhcpAnswerGoldenBytes) {
  DhcpSettingsRecord rec = sample_record();
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.host_name = "BOOTHOST";
  const ServerAddresses server{*parse_dotted("10.0.0.1"), *parse_dotted("10.0.0.9")};
  // Lease 2880 minutes is 172800 s (0x0002A300); option 58 is 86400 s (0x00015180) and option 59
  // is 151200 s (0x00024EA0).
  const Bytes fixed = {53, 1, 2, 54, 4, 10, 0, 0, 1, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1,
                       6, 4, 10, 0, 0, 2, 51, 4, 0, 2, 0xA3, 0, 58, 4, 0, 1, 0x51, 0x80,
                       59, 4, 0, 2, 0x4E, 0xA0, 13, 2, 0, 53, 15, 3, 'l', 'a', 'b',
                       42, 4, 10, 0, 0, 3};
  struct Case {
    const char* name;
    bool binl;
    Bytes tail;
  } cases[] = {{"BINL off", false, {255, 0, 0}}, {"BINL on", true, {0, 255, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.binl_enabled = c.binl;
    Bytes m = make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch0}});
    m[0] = 2;
    AnswerResult res = build_dhcp_answer(m, 2, 0, ctx, server);
    Bytes want = fixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(options_of(m, res.length), want);
    EXPECT_EQ(res.length, 240 + want.size());
    EXPECT_STREQ(reinterpret_cast<char*>(&m[kOffFile]), "pxelinux.0");
    EXPECT_STREQ(reinterpret_cast<char*>(&m[kOffSname]), c.binl ? "BOOTHOST" : "");
    EXPECT_EQ(0, std::memcmp(&m[236], kMagicCookie, 4));
    EXPECT_EQ(read_address(m, kOffSiaddr), server.next_server);
  }
}

TEST(Builders, LeaseTimesAndSuppressedOptions) {
  DhcpSettingsRecord rec{};
  // 3 minutes gives 180 s in option 51, 60 s in option 58 and 120 s in option 59; slot 9's block
  // count of 7 becomes option 13.
  test::RecordSetter(rec).lease_minutes(3).boot_file("a.0").option(0, "7|10.0.0.9");
  rec.boot_files[9].blocks = 7;
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.syslog_address = *parse_dotted("10.0.0.5");
  Bytes m = make_request({{53, {1}}});
  // The empty server addresses leave option 54 zero, and the unset mask still appears as option 1
  // with zeros.
  AnswerResult res = build_dhcp_answer(m, 2, 9, ctx, {});
  const Bytes want = {53, 1, 2, 54, 4, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 51, 4, 0, 0, 0, 180,
                      58, 4, 0, 0, 0, 60, 59, 4, 0, 0, 0, 120, 13, 2, 0, 7,
                      7, 4, 10, 0, 0, 9, 255, 0, 0};
  EXPECT_EQ(options_of(m, res.length), want) << "automatic option 7 gives way to the user's";

  test::RecordSetter(rec).option(0, "13|99");
  m = make_request({{53, {1}}});
  res = build_dhcp_answer(m, 2, 9, ctx, {});
  const Bytes want13 = {53, 1, 2, 54, 4, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 7, 4, 10, 0, 0, 5,
                        51, 4, 0, 0, 0, 180, 58, 4, 0, 0, 0, 60, 59, 4, 0, 0, 0, 120,
                        13, 2, 0, 99, 255, 0, 0};
  // Here the automatic option 7 returns, after option 1, and option 13 carries the user's 0, 99.
  EXPECT_EQ(options_of(m, res.length), want13) << "a user option 13 replaces the automatic one";
}

TEST(Builders, SizeGuardKeepsCrossingOptionAndEnd) {
  test::LogCapture log;
  DhcpSettingsRecord rec{};
  test::RecordSetter setter(rec);
  setter.lease_minutes(60);
  // Ten user options of tag 224, each 200 letters a through j, so each takes 202 bytes.
  for (int i = 0; i < 10; ++i) setter.option(i, "224|" + std::string(200, static_cast<char>('a' + i)));
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.binl_enabled = true;
  Bytes m = make_request({{53, {1}}});
  AnswerResult res = build_dhcp_answer(m, 2, 0, ctx, {});
  EXPECT_TRUE(res.oversize);
  EXPECT_EQ(log.count("DHCP Err: DHCP answer is bigger than MTU; Reduce option size"), 1);
  // 273 bytes before the user options, then 202-byte options: the seventh crosses 1497 and
  // stays, the other three are dropped.
  size_t after_fixed = 240 + 3 + 6 + 6 + 6 + 6 + 6;
  EXPECT_EQ(res.length, after_fixed + 7 * 202 + 4);
  // The last byte before the tail is the final letter of the seventh option, 'g'.
  EXPECT_EQ(m[res.length - 5], 'g');
  const Bytes end = {0, 255, 0, 0};
  EXPECT_EQ(Bytes(m.begin() + res.length - 4, m.begin() + res.length), end);

  test::LogCapture log2;
  Bytes p = make_request({{53, {1}}, opt_text(60, "PXEClient")});
  res = build_pdhcp_offer(p, 2, 0, ctx, {});
  EXPECT_EQ(log2.count("PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size"), 1);
  // The proxy offer keeps the same user options, logs its own PDHCP line, and stays within the
  // buffer.
  EXPECT_LE(res.length, kDhcpBufferSize);
}

TEST(Builders, ProxyOfferHasNoBootFile) {
  DhcpSettingsRecord rec = sample_record();
  test::RecordSetter(rec).option(1, "67|pxelinux.0");
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.host_name = std::string(70, 'h');
  Bytes m = make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch0}});
  std::memcpy(&m[kOffFile], "client-file", 11);
  m[12] = 10;  // ciaddr
  // The proxy offer drops mask, router, DNS, domain, lease times and boot file, and keeps option
  // 54, the echoed PXEClient class and user option 42.
  AnswerResult res = build_pdhcp_offer(m, 2, 0, ctx, {});
  const Bytes want = {53, 1, 2, 54, 4, 0, 0, 0, 0, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                      42, 4, 10, 0, 0, 3, 255, 0, 0};
  EXPECT_EQ(options_of(m, res.length), want);
  EXPECT_EQ(m[0], 2);
  // The client's file field is cleared, ciaddr is zeroed, and the 70-character host name is cut to
  // 58 in sname.
  EXPECT_EQ(m[kOffFile], 0);
  EXPECT_EQ(m[12], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&m[kOffSname])), std::string(58, 'h'));
}

TEST(Builders, ProxyAckAddressesAndOption67) {
  DhcpSettingsRecord rec{};
  test::RecordSetter(rec).lease_minutes(60).next_server_automatic().option(0, "67|boot\\pxelinux.0");
  AnswerContext ctx;
  ctx.record = &rec;
  Bytes m = make_request({{53, {3}}, opt_text(60, "PXEClient"), {93, kArch0}});
  m[12] = 10; m[13] = 1; m[14] = 0; m[15] = 50;
  const uint32_t server = *parse_dotted("10.1.0.1");
  AnswerResult res = build_pdhcp_ack(m, 5, 0, ctx, {server, server});
  Bytes want = {53, 1, 5, 54, 4, 10, 1, 0, 1, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                67, 15};
  for (char ch : std::string("boot\\pxelinux.0")) want.push_back(static_cast<uint8_t>(ch));
  want.insert(want.end(), {255, 0, 0});
  EXPECT_EQ(options_of(m, res.length), want);
  const Bytes siaddr = {10, 1, 0, 1}, zero = {0, 0, 0, 0};
  EXPECT_EQ(Bytes(m.begin() + 20, m.begin() + 24), siaddr);
  EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 16), zero);
}

// The server fields follow the configured address, else the client's interface; siaddr the
// Next Server setting or, when automatic, the TFTP address or the server itself.
TEST(ServerFields, ChosenFromAddressAndNextServerRule) {
  // Worked example for the automatic rule: with no configured address both fields take the
  // interface address, siaddr takes tftp when one is given, and 0 when TFTP is off.
  const uint32_t local = *parse_dotted("10.9.0.1"), iface = *parse_dotted("10.1.0.1"),
                 tftp = *parse_dotted("10.2.0.2"), fixed = *parse_dotted("10.3.0.3");
  struct Case {
    const char* name;
    uint32_t local_ip, interface_address;
    NextServerRule rule;
    ServerAddresses want;
    bool no_server_id, no_next_server;
  } cases[] = {
      {"interface, automatic", 0, iface, {kNextServerAutomatic, true, 0}, {iface, iface}, false, false},
      {"configured address wins", local, iface, {kNextServerAutomatic, true, 0}, {local, local}, false, false},
      {"TFTP address", 0, iface, {kNextServerAutomatic, true, tftp}, {iface, tftp}, false, false},
      {"TFTP off", 0, iface, {kNextServerAutomatic, false, tftp}, {iface, 0}, false, false},
      {"fixed next server", 0, iface, {fixed, true, tftp}, {iface, fixed}, false, false},
      {"nothing to name", 0, 0, {kNextServerAutomatic, true, 0}, {0, 0}, true, true},
      {"no interface, fixed next server", 0, 0, {fixed, true, 0}, {0, fixed}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerChoice got = choose_server(c.local_ip, c.interface_address, c.rule);
    EXPECT_EQ(got.addresses.server_id, c.want.server_id);
    EXPECT_EQ(got.addresses.next_server, c.want.next_server);
    EXPECT_EQ(got.no_server_id, c.no_server_id);
    EXPECT_EQ(got.no_next_server, c.no_next_server);
  }
}

// An answer broadcast through every interface is built once and its server fields set per
// interface: each copy is the answer built for that interface.
TEST(ServerFields, SetPerInterfaceEqualsBuildingForIt) {
  DhcpSettingsRecord rec = sample_record();
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.binl_enabled = true;
  const Bytes request = make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, kArch0}});
  Bytes once = request;
  // Built once with empty server addresses; each loop pass rewrites the server fields of this copy
  // in place.
  const size_t len = build_dhcp_answer(once, 2, 0, ctx, {}).length;
  for (const char* text : {"10.61.0.1", "10.62.0.1"}) {
    SCOPED_TRACE(text);
    const ServerAddresses server{*parse_dotted(text), *parse_dotted(text)};
    Bytes built = request;
    // Building for the interface has to give the same length, otherwise set_server_addresses would
    // be patching a differently laid-out answer.
    ASSERT_EQ(build_dhcp_answer(built, 2, 0, ctx, server).length, len);
    ASSERT_TRUE(set_server_addresses(std::span<uint8_t>(once.data(), len), server));
    EXPECT_EQ(Bytes(once.begin(), once.begin() + len), Bytes(built.begin(), built.begin() + len));
  }
  Bytes proxy = make_request({{53, {1}}, opt_text(60, "PXEClient")});
  const size_t plen = build_pdhcp_offer(proxy, 2, 0, ctx, {}).length;
  // Two distinct values let the test tell option 54's data (offset 245, after option 53's three
  // bytes and option 54's tag and length) from siaddr.
  ASSERT_TRUE(set_server_addresses(std::span<uint8_t>(proxy.data(), plen), {0x0100000Au, 0x0200000Au}));
  EXPECT_EQ(options_of(proxy, plen)[3], 54);
  EXPECT_EQ(read_address(proxy, 245), 0x0100000Au);
  EXPECT_EQ(read_address(proxy, kOffSiaddr), 0x0200000Au);
}

TEST(Builders, Option252InBootManagerModes) {
  DhcpSettingsRecord rec{};
  // Option 252 entries for slots 6 and 7 only.
  test::RecordSetter(rec).lease_minutes(60).option252(
      "252|6?\\BM\\MICROSOFT\\EFI32\\bcd|7?\\BM\\MICROSOFT\\EFI64\\bcd");
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.binl_enabled = true;
  struct Case {
    const char* name;
    int mode, slot;
    bool present;
  } cases[] = {{"mode 2 slot 7", 2, 7, true}, {"mode 3 slot 6", 3, 6, true},
               {"mode 1", 1, 7, false}, {"mode 2 slot 0 empty", 2, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.bm_mode = c.mode;
    Bytes m = make_request({{53, {1}}});
    AnswerResult res = build_dhcp_answer(m, 2, c.slot, ctx, {});
    Bytes opts = options_of(m, res.length);
    bool found = false;
    // Walks the options the way the parser does: a pad advances one byte, any other option
    // advances its length plus 2, and the walk stops at 255.
    for (size_t i = 0; i + 1 < opts.size(); i += opts[i] == 0 ? 1 : opts[i + 1] + 2u) {
      if (opts[i] == 255) break;
      if (opts[i] == 252) {
        found = true;
        // The option's length equals the slot's stored name length.
        EXPECT_EQ(opts[i + 1], std::strlen(rec.option252[c.slot].name));
      }
    }
    EXPECT_EQ(found, c.present);
  }
}

}  // namespace
}  // namespace quilo::dhcp
