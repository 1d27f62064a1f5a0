// Option search, request classification and the three answer builders against literal bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "dhcp/dhcp_answer.h"
#include "dhcp/dhcp_packet.h"
#include "dhcp/dhcp_validators.h"
#include "dhcp_record_fixture.h"
#include "dhcp_test_util.h"

namespace quilo::dhcp {
namespace {

using test::Bytes;
using test::make_request;
using test::opt_text;

const Bytes kArch0 = {0, 0}, kArch6 = {0, 6}, kArch7 = {0, 7}, kArch9 = {0, 9}, kArch11 = {0, 11};
const std::string kPxe7 = "PXEClient:Arch:00007:UNDI:003016";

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
  Bytes m = make_request({{53, {1}}, opt_text(60, std::string(40, 'A'))});
  Classification k = classify_request(m);
  EXPECT_EQ(std::string(k.class_id), std::string(32, 'A'));
}

TEST(FindOption, MalformedLengthsNeverReadOutside) {
  // An option whose length runs past the message's end: the wanted option is not found.
  Bytes m(300, 0);
  m[0] = 1;
  std::memcpy(&m[236], kMagicCookie, 4);
  m[240] = 12;
  m[241] = 200;
  EXPECT_FALSE(find_option(m, 12));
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
  rec.boot_files[0].blocks = 53;
  return rec;
}

Bytes options_of(const Bytes& m, size_t len) { return Bytes(m.begin() + 240, m.begin() + len); }

TEST(Builders, DhcpAnswerGoldenBytes) {
  DhcpSettingsRecord rec = sample_record();
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.host_name = "BOOTHOST";
  const Bytes fixed = {53, 1, 2, 54, 4, 0, 0, 0, 0, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1,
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
    AnswerResult res = build_dhcp_answer(m, 2, 0, ctx);
    Bytes want = fixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(options_of(m, res.length), want);
    EXPECT_EQ(res.length, 240 + want.size());
    EXPECT_STREQ(reinterpret_cast<char*>(&m[kOffFile]), "pxelinux.0");
    EXPECT_STREQ(reinterpret_cast<char*>(&m[kOffSname]), c.binl ? "BOOTHOST" : "");
    EXPECT_EQ(0, std::memcmp(&m[236], kMagicCookie, 4));
  }
}

TEST(Builders, LeaseTimesAndSuppressedOptions) {
  DhcpSettingsRecord rec{};
  test::RecordSetter(rec).lease_minutes(3).boot_file("a.0").option(0, "7|10.0.0.9");
  rec.boot_files[9].blocks = 7;
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.syslog_address = *parse_dotted("10.0.0.5");
  Bytes m = make_request({{53, {1}}});
  AnswerResult res = build_dhcp_answer(m, 2, 9, ctx);
  const Bytes want = {53, 1, 2, 54, 4, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 51, 4, 0, 0, 0, 180,
                      58, 4, 0, 0, 0, 60, 59, 4, 0, 0, 0, 120, 13, 2, 0, 7,
                      7, 4, 10, 0, 0, 9, 255, 0, 0};
  EXPECT_EQ(options_of(m, res.length), want) << "automatic option 7 gives way to the user's";

  test::RecordSetter(rec).option(0, "13|99");
  m = make_request({{53, {1}}});
  res = build_dhcp_answer(m, 2, 9, ctx);
  const Bytes want13 = {53, 1, 2, 54, 4, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 7, 4, 10, 0, 0, 5,
                        51, 4, 0, 0, 0, 180, 58, 4, 0, 0, 0, 60, 59, 4, 0, 0, 0, 120,
                        13, 2, 0, 99, 255, 0, 0};
  EXPECT_EQ(options_of(m, res.length), want13) << "a user option 13 replaces the automatic one";
}

TEST(Builders, SizeGuardKeepsCrossingOptionAndEnd) {
  test::LogCapture log;
  DhcpSettingsRecord rec{};
  test::RecordSetter setter(rec);
  setter.lease_minutes(60);
  for (int i = 0; i < 10; ++i) setter.option(i, "224|" + std::string(200, static_cast<char>('a' + i)));
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.binl_enabled = true;
  Bytes m = make_request({{53, {1}}});
  AnswerResult res = build_dhcp_answer(m, 2, 0, ctx);
  EXPECT_TRUE(res.oversize);
  EXPECT_EQ(log.count("DHCP Err: DHCP answer is bigger than MTU; Reduce option size"), 1);
  // 273 bytes before the user options, then 202-byte options: the seventh crosses 1497 and
  // stays, the other three are dropped.
  size_t after_fixed = 240 + 3 + 6 + 6 + 6 + 6 + 6;
  EXPECT_EQ(res.length, after_fixed + 7 * 202 + 4);
  EXPECT_EQ(m[res.length - 5], 'g');
  const Bytes end = {0, 255, 0, 0};
  EXPECT_EQ(Bytes(m.begin() + res.length - 4, m.begin() + res.length), end);

  test::LogCapture log2;
  Bytes p = make_request({{53, {1}}, opt_text(60, "PXEClient")});
  res = build_pdhcp_offer(p, 2, 0, ctx);
  EXPECT_EQ(log2.count("PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size"), 1);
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
  AnswerResult res = build_pdhcp_offer(m, 2, 0, ctx);
  const Bytes want = {53, 1, 2, 54, 4, 0, 0, 0, 0, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                      42, 4, 10, 0, 0, 3, 255, 0, 0};
  EXPECT_EQ(options_of(m, res.length), want);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[kOffFile], 0);
  EXPECT_EQ(m[12], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&m[kOffSname])), std::string(58, 'h'));
}

TEST(Builders, ProxyAckAddressesAndOption67) {
  DhcpSettingsRecord rec{};
  test::RecordSetter(rec).lease_minutes(60).next_server_automatic().option(0, "67|boot\\pxelinux.0");
  AnswerContext ctx;
  ctx.record = &rec;
  ctx.tftp_enabled = true;
  ctx.interface_for = [](uint32_t) { return *parse_dotted("10.1.0.1"); };
  Bytes m = make_request({{53, {3}}, opt_text(60, "PXEClient"), {93, kArch0}});
  m[12] = 10; m[13] = 1; m[14] = 0; m[15] = 50;
  AnswerResult res = build_pdhcp_ack(m, 5, 0, ctx);
  Bytes want = {53, 1, 5, 54, 4, 10, 1, 0, 1, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                67, 15};
  for (char ch : std::string("boot\\pxelinux.0")) want.push_back(static_cast<uint8_t>(ch));
  want.insert(want.end(), {255, 0, 0});
  EXPECT_EQ(options_of(m, res.length), want);
  EXPECT_EQ(res.next_server + 0, *parse_dotted("10.1.0.1"));
  const Bytes siaddr = {10, 1, 0, 1}, zero = {0, 0, 0, 0};
  EXPECT_EQ(Bytes(m.begin() + 20, m.begin() + 24), siaddr);
  EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 16), zero);

  // Nothing to name the server by: both messages, zeros written.
  test::LogCapture log;
  ctx.interface_for = [](uint32_t) { return 0u; };
  Bytes m2 = make_request({{53, {3}}, opt_text(60, "PXEClient")});
  res = build_pdhcp_ack(m2, 5, 0, ctx);
  EXPECT_TRUE(log.has("PDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service", 1));
  EXPECT_TRUE(log.has("PDHCP Err: Unable to define \"siaddr\"; try binding the service", 1));
}

TEST(Builders, Option252InBootManagerModes) {
  DhcpSettingsRecord rec{};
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
    AnswerResult res = build_dhcp_answer(m, 2, c.slot, ctx);
    Bytes opts = options_of(m, res.length);
    bool found = false;
    for (size_t i = 0; i + 1 < opts.size(); i += opts[i] == 0 ? 1 : opts[i + 1] + 2u) {
      if (opts[i] == 255) break;
      if (opts[i] == 252) {
        found = true;
        EXPECT_EQ(opts[i + 1], std::strlen(rec.option252[c.slot].name));
      }
    }
    EXPECT_EQ(found, c.present);
  }
}

}  // namespace
}  // namespace quilo::dhcp
