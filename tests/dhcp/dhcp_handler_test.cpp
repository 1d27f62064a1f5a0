// The request handlers and the screening of the DHCP thread: which request gets which answer,
// which is dropped, and what is logged.
#include <gtest/gtest.h>

#include <cstring>

#include "dhcp/dhcp_handler.h"
#include "records/dhcp_validators.h"
#include "dhcp_record_fixture.h"
#include "dhcp_test_util.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

using test::Bytes;
using test::make_request;
using test::opt_text;

// The two client MACs differ only in the last byte, so log lines print them as 02:00:00:00:00:0A
// and 02:00:00:00:00:0B.
const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0xA};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0xB};
// Vendor class text for option 60: it starts with PXEClient, which is what the proxy handler needs
// before it answers.
const std::string kPxe = "PXEClient:Arch:00007:UNDI:003016";

// Copies the parsed address's four bytes as they lie in memory, with no byte-order change, to form
// an option 50 payload that the handlers compare with addresses from the same parser.
Bytes ip4(const char* text) {
  uint32_t a = *parse_dotted(text);
  Bytes b(4);
  std::memcpy(b.data(), &a, 4);
  return b;
}

struct HandlerFixture : ::testing::Test {
  DhcpSettingsRecord rec{};
  LeasePool pool;
  int64_t clock = 1'700'000'000;
  HandlerEnv env;
  test::LogCapture log;
  // Collects every proxy boot notice that the handler passes to env.pxe_notice, in the order they
  // are sent.
  std::vector<std::vector<uint8_t>> notices;

  void SetUp() override {
    test::RecordSetter(rec)
        .pool("10.0.0.10", 5)
        .lease_minutes(60)
        .next_server_automatic()
        .boot_file("pxelinux.0|7?efi\\boot.efi");
    LeasePool::Hooks h;
    // The hook reads clock through this on every call, so a test can move time by assigning clock.
    h.now = [this] { return clock; };
    pool.set_hooks(h);
    // Reads pool_start, pool_size and lease_time from rec, so it has to run after the RecordSetter
    // chain above has filled them in.
    pool.configure(rec.pool_start, rec.pool_size, rec.lease_time, false);
    env.record = &rec;
    env.pool = &pool;
    env.answer.host_name = "BOOTHOST";
    const uint32_t server = *parse_dotted("10.0.0.1");
    env.server.addresses = {server, server};
    env.pxe_notice = [this](const std::vector<uint8_t>& n) { notices.push_back(n); };
  }
  // Answers are built in place, so the offered address is read back from the request buffer's
  // yiaddr; type_of classifies the answer bytes again to get its option 53 value.
  static uint32_t yiaddr(const Bytes& m) { return read_address(m, kOffYiaddr); }
  static int type_of(const Bytes& m) { return classify_request(m).message_type; }
};

// A request without a usable hardware address would take a new lease every time: one
// client could drain the pool. Lengths 0 and above 16 are dropped.
TEST_F(HandlerFixture, HardwareAddressLengthOutsideOneToSixteenIsDropped) {
  struct Case {
    int hlen;
    bool answered;
  } cases[] = {{0, false}, {17, false}, {255, false}, {1, true}, {6, true}, {16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hlen);
    // Taken once per case, so a lease taken by any of the three dropped repeats would show up as a
    // larger count.
    size_t before = pool.count();
    for (int i = 0; i < 3; ++i) {
      Bytes d = make_request({{53, {1}}}, kMacA);
      // Only the length byte changes; chaddr still holds the six bytes of kMacA.
      d[kOffHlen] = static_cast<uint8_t>(c.hlen);
      EXPECT_EQ(hlen_valid(d), c.answered);
      EXPECT_EQ(handle_dhcp(d, env).has_value(), c.answered);
    }
    if (!c.answered) {
      EXPECT_EQ(pool.count(), before);
    }
  }
}

// A DECLINE's address check can be handed off; the answer for the address comes later.
TEST_F(HandlerFixture, DeclineCheckHandedOffAndOwnerAddedLater) {
  std::vector<uint32_t> asked;
  // Because arp_later is set, any inline ARP lookup while the DECLINE is handled fails the test.
  env.arp = [](uint32_t) -> std::optional<Mac6> {
    ADD_FAILURE() << "arp asked inside the request";
    return std::nullopt;
  };
  env.arp_later = [&](uint32_t a) { asked.push_back(a); };
  Bytes d = make_request({{53, {4}}, {50, ip4("10.0.0.12")}}, kMacA);
  // A DECLINE gets no reply; the only effect checked here is the address handed to arp_later.
  EXPECT_FALSE(handle_dhcp(d, env));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(ipv4_text(asked[0]), "10.0.0.12");
  Mac6 owner{0x02, 0, 0, 0, 0, 0x77};
  // Stands in for the deferred ARP result arriving: the owner is recorded as a lease with
  // kFixedLeaseStart and the "Added lease" line is logged.
  add_declined_owner(pool, asked[0], owner);
  Lease* l = pool.find_by_address(asked[0]);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->lease_start, kFixedLeaseStart);
  EXPECT_TRUE(log.has("DHCP Inf: Added lease for existing address 10.0.0.12", 5));
}

TEST_F(HandlerFixture, DiscoverRequestAndRefusals) {
  Bytes d = make_request({{53, {1}}}, kMacA);
  auto len = handle_dhcp(d, env);
  ASSERT_TRUE(len);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(ipv4_text(yiaddr(d)), "10.0.0.10");
  EXPECT_EQ(type_of(d), 2);
  EXPECT_TRUE(log.has("DHCP Inf: Rcvd DHCPDISCOVER from IP 0.0.0.0, MAC 02:00:00:00:00:0A", 5));
  EXPECT_TRUE(log.has("DHCP Inf: Address 10.0.0.10 is being OFFERED", 2));

  Bytes r = make_request({{53, {3}}, {50, ip4("10.0.0.10")}}, kMacA);
  // Message type 3 (REQUEST) with option 50 naming the offered address is acknowledged with type 5
  // (ACK).
  ASSERT_TRUE(handle_dhcp(r, env));
  EXPECT_EQ(type_of(r), 5);
  EXPECT_TRUE(log.has("DHCP Inf: Address 10.0.0.10 is being ACKED", 5));

  struct Case {
    const char* name;
    Bytes msg;
    const char* line;
  } cases[] = {
      {"request for another MAC's address", make_request({{53, {3}}, {50, ip4("10.0.0.10")}}, kMacB), nullptr},
      {"yiaddr set", [] { Bytes m = make_request({{53, {1}}}, kMacB); m[16] = 10; return m; }(), nullptr},
      {"inform", make_request({{53, {8}}}, kMacB), nullptr},
  };
  // None of these is answered: B asking for A's address before it holds a lease, a DISCOVER with a
  // nonzero first yiaddr byte, and an INFORM.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(handle_dhcp(c.msg, env));
  }
  // B has a lease now (offered); its request for A's active address is refused with the line.
  Bytes db = make_request({{53, {1}}}, kMacB);
  // B's DISCOVER takes the next free address, so B now has its own offered lease.
  ASSERT_TRUE(handle_dhcp(db, env));
  Bytes rb = make_request({{53, {3}}, {50, ip4("10.0.0.10")}}, kMacB);
  // Now that B holds a lease, its request for A's address is refused and the error line is logged.
  EXPECT_FALSE(handle_dhcp(rb, env));
  EXPECT_TRUE(log.has("DHCP Err: Requested address 10.0.0.10 not allocated; not in pool or already in use", 5));
}

TEST_F(HandlerFixture, StaticLeaseBootpDeclineRelease) {
  rec.proc_static_leases = 1;
  std::memcpy(rec.static_leases[0].mac, kMacB, 6);
  rec.static_leases[0].address = *parse_dotted("192.168.7.7");
  Bytes s = make_request({{53, {1}}}, kMacB);
  ASSERT_TRUE(handle_dhcp(s, env));
  EXPECT_EQ(ipv4_text(yiaddr(s)), "192.168.7.7");
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_TRUE(log.has("DHCP Inf: 02:00:00:00:00:0B statically assigned to address 192.168.7.7", 0));

  // Built without the magic cookie, so it has no options and counts as BOOTP; it still gets an
  // OFFER and a lease starting at kFixedLeaseStart.
  Bytes bootp = make_request({}, kMacA, false);
  ASSERT_TRUE(handle_dhcp(bootp, env));
  EXPECT_EQ(type_of(bootp), 2) << "BOOTP clients get an offer with DHCP options";
  ASSERT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.at(0).lease_start, kFixedLeaseStart);

  Bytes rel = make_request({{53, {7}}}, kMacA);
  // A RELEASE is not answered; the lease stays in the pool with lease_start set to 0.
  EXPECT_FALSE(handle_dhcp(rel, env));
  EXPECT_EQ(pool.at(0).lease_start, 0);
  EXPECT_TRUE(log.has("DHCP Inf: Lease 02:00:00:00:00:0A released", 5));

  // ARP now reports 02:00:00:00:00:0C on the declined address: A's lease is destroyed and a new
  // one is added for the address, owned by that MAC, so the count stays at 1.
  env.arp = [](uint32_t) -> std::optional<Mac6> { return Mac6{0x02, 0, 0, 0, 0, 0xC}; };
  Bytes dec = make_request({{53, {4}}, {50, ip4("10.0.0.10")}}, kMacA);
  EXPECT_FALSE(handle_dhcp(dec, env));
  EXPECT_TRUE(log.has("DHCP Inf: Lease destroyed", 5));
  EXPECT_TRUE(log.has("DHCP Inf: Added lease for existing address 10.0.0.10", 5));
  ASSERT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.at(0).mac[5], 0xC);
  EXPECT_EQ(pool.at(0).lease_start, kFixedLeaseStart);
}

TEST_F(HandlerFixture, MissingBootProgramWithBinl) {
  env.answer.binl_enabled = true;
  // Only slot 0's file is marked as existing.
  rec.boot_files[0].exists = 1;
  Bytes m = make_request({{53, {1}}, opt_text(60, kPxe), {93, {0, 7}}, opt_text(77, "iPXE")}, kMacA);
  // The BINL DISCOVER from an iPXE client with arch 7 is dropped, and the warning names pxelinux.0
  // as the missing file.
  EXPECT_FALSE(handle_dhcp(m, env));
  EXPECT_TRUE(log.has("DHCP Warn: DHCPDISCOVER from MAC 02:00:00:00:00:0A, Arch \"EFI BC\", iPXE/gPXE, needs a missing NBP [pxelinux.0]", 5));
  env.pdhcp_enabled = true;
  Bytes p = make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, {0, 11}}}, kMacA);
  // Arch 11 classifies as unknown, giving slot 0, which exists, so the proxy offers.
  EXPECT_TRUE(handle_pdhcp(p, 67, env)) << "slot 0 exists";
  Bytes q = make_request({{53, {1}}, opt_text(60, "PXEClient"), {93, {0, 7}}}, kMacA);
  // Arch 7 without iPXE gives slot 7, whose efi\boot.efi has no exists mark, so nothing is sent.
  EXPECT_FALSE(handle_pdhcp(q, 67, env));
  EXPECT_TRUE(log.has("PDHCP Warn: DHCPDISCOVER from MAC 02:00:00:00:00:0A, Arch \"EFI BC\", needs a missing NBP [efi\\boot.efi]", 5));
}

TEST_F(HandlerFixture, ProxyDhcpPortsAndNotice) {
  env.pdhcp_enabled = true;
  struct Case {
    const char* name;
    Bytes msg;
    int port;
    int answer_type;  // 0 = none
  } cases[] = {
      {"pxe discover on 67", make_request({{53, {1}}, opt_text(60, kPxe), {93, {0, 7}}}, kMacA), 67, 2},
      {"non-pxe discover", make_request({{53, {1}}, opt_text(60, "MSFT 5.0")}, kMacA), 67, 0},
      {"no option 53", make_request({opt_text(60, kPxe)}, kMacA), 67, 0},
      {"pxe request on 67", make_request({{53, {3}}, opt_text(60, kPxe)}, kMacA), 67, 0},
      {"request on 4011 without ciaddr", make_request({{53, {3}}, opt_text(60, kPxe)}, kMacA), 4011, 0},
      {"request on 4011", [] {
         Bytes m = make_request({{53, {3}}, opt_text(60, kPxe), {93, {0, 7}}}, kMacA);
         m[12] = 10; m[15] = 77;
         return m; }(), 4011, 5},
      {"no class id", make_request({{53, {1}}}, kMacA), 67, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = handle_pdhcp(c.msg, c.port, env);
    EXPECT_EQ(a.has_value(), c.answer_type != 0);
    if (a) {
      EXPECT_EQ(type_of(c.msg), c.answer_type);
    }
  }
  EXPECT_TRUE(log.has("PDHCP Inf: Sending DHCPACK, TFTP [10.0.0.1]  bootfile [efi\\boot.efi]", 5));
  // Only the acknowledged request on port 4011 sends a notice; offers do not.
  ASSERT_EQ(notices.size(), 1u);
  // Notice layout: client address at 0 (16 bytes), MAC text at 16 (27), server at 43 (16), boot
  // file at 59 (129), which gives 188 bytes.
  ASSERT_EQ(notices[0].size(), 188u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&notices[0][0]), "10.0.0.77");
  EXPECT_STREQ(reinterpret_cast<const char*>(&notices[0][16]), "02:00:00:00:00:0A");
  EXPECT_STREQ(reinterpret_cast<const char*>(&notices[0][43]), "10.0.0.1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&notices[0][59]), "efi\\boot.efi");
  // Nothing to name the server by: the ACK says so in both lines and carries zeros.
  env.server = choose_server(0, 0, NextServerRule{kNextServerAutomatic, true, 0});
  Bytes unnamed = make_request({{53, {3}}, opt_text(60, kPxe), {93, {0, 7}}}, kMacA);
  unnamed[12] = 10; unnamed[15] = 78;
  // The ACK is still sent even though both server fields are missing.
  ASSERT_TRUE(handle_pdhcp(unnamed, 4011, env));
  EXPECT_TRUE(log.has("PDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service", 1));
  EXPECT_TRUE(log.has("PDHCP Err: Unable to define \"siaddr\"; try binding the service", 1));
  EXPECT_EQ(read_address(unnamed, kOffSiaddr), 0u);
  // With proxyDHCP not enabled nothing is answered, but the receipt is still logged.
  env.pdhcp_enabled = false;
  Bytes m = make_request({{53, {1}}, opt_text(60, kPxe)}, kMacA);
  EXPECT_FALSE(handle_pdhcp(m, 67, env));
}

// Messages shorter than their fixed fields (the handlers take any span): nothing is read or
// written outside the span, and no answer is longer than it. ASan sees every stray byte.
TEST_F(HandlerFixture, ShortMessagesStayInside) {
  env.pdhcp_enabled = true;
  // The full request gives the truncated copies real content up to each cut point.
  const Bytes full = make_request({{53, {1}}, opt_text(60, kPxe), {93, {0, 7}}}, kMacA);
  // The sizes cover an empty buffer, cuts inside the fixed header, 236 (just before the cookie),
  // 241 (one byte into the options) and 260.
  for (size_t size : {size_t{0}, size_t{1}, size_t{40}, size_t{100}, size_t{200}, size_t{236},
                      size_t{241}, size_t{260}}) {
    SCOPED_TRACE(size);
    Bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    ScreenEnv screen;
    screen.record = &rec;
    (void)screen_request(m, screen);
    (void)screen_pdhcp_request(m, "BOOTHOST", 1);
    (void)answer_destination(m);
    for (int which = 0; which < 3; ++which) {
      // Each handler gets its own copy because the answer is written into the buffer it is given.
      Bytes c = m;
      std::optional<size_t> a = which == 0   ? handle_dhcp(c, env)
                                : which == 1 ? handle_pdhcp(c, 67, env)
                                             : handle_pdhcp(c, 4011, env);
      if (a) {
        EXPECT_LE(*a, size);
      }
    }
  }
}

// Message 114's fields: texts cut to their fields, each ending in a NUL, the boot file up to
// 128 characters.
TEST(PxeBootNotice, FieldsAreCutToTheirSize) {
  // Worked cut: 31 MAC characters become 26 plus a NUL in the 27-byte field, and 130 file
  // characters become 128 plus a NUL ending at byte 187.
  const std::string long_mac(31, 'M'), file(130, 'f');
  auto n = pxe_boot_notice(*parse_dotted("192.168.100.200"), long_mac, *parse_dotted("10.0.0.1"),
                           file.c_str());
  ASSERT_EQ(n.size(), 188u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&n[0]), "192.168.100.200");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&n[16])), std::string(26, 'M'));
  EXPECT_STREQ(reinterpret_cast<const char*>(&n[43]), "10.0.0.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&n[59])), std::string(128, 'f'));
  EXPECT_EQ(n[187], 0);
}

TEST(Screen, DropsWithTheirLines) {
  test::LogCapture log;
  DhcpSettingsRecord rec{};
  rec.proc_mac_filter = 2;  // accept list
  // The mask FF:FF:FF:FF:FF:F0 accepts 02:00:00:00:00:00 through 02:00:00:00:00:0F, so MAC 0x04
  // passes and 0x14 falls outside; 0x01 and 0x03 are inside, so their drops come from the
  // own-interface and black-list checks.
  auto f = *validate_mac_filter("02:00:00:00:00:00|FF:FF:FF:FF:FF:F0").value;
  std::memcpy(rec.mac_filters[0].mac + 2, f.mac.data(), 6);
  std::memcpy(rec.mac_filters[0].mask + 2, f.mask.data(), 6);
  MacFilterList black;
  black.mode = kListBlack;
  black.macs.insert(Mac6{0x02, 0, 0, 0, 0, 0x3});
  ScreenEnv env;
  env.host_name = "BOOTHOST";
  env.own_macs = {Mac6{0x02, 0, 0, 0, 0, 0x1}};
  env.list = &black;
  env.record = &rec;
  env.thread_id = 42;
  // Builds a DISCOVER from the given MAC with sname and the op byte overwritten; an empty sname or
  // the host's own name is served.
  auto with = [](const uint8_t* mac, const char* sname, uint8_t op) {
    Bytes m = make_request({{53, {1}}}, mac);
    std::strcpy(reinterpret_cast<char*>(&m[kOffSname]), sname);
    m[0] = op;
    return m;
  };
  const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, listed[6] = {2, 0, 0, 0, 0, 3}, ok[6] = {2, 0, 0, 0, 0, 4},
                outside[6] = {2, 0, 0, 0, 0, 0x14};
  struct Case {
    const char* name;
    Bytes msg;
    bool served;
    const char* line;
  } cases[] = {
      {"served", with(ok, "", 1), true, nullptr},
      {"own sname", with(ok, "BOOTHOST", 1), true, nullptr},
      {"other sname", with(ok, "otherhost", 1), false, "DHCP Inf: Packet addressed to otherhost"},
      {"reply op", with(ok, "", 2), false, "DHCP Inf: 42 Request 2 not processed"},
      {"own interface", with(own, "", 1), false, "DHCP Inf: Quilo's own interface MAC 02:00:00:00:00:01 : ignoring request"},
      {"black list", with(listed, "", 1), false, "DHCP Inf: In Black list MAC 02:00:00:00:00:03 : ignoring request"},
      {"accept list", with(outside, "", 1), false, "DHCP Inf: Not in accept list MAC 02:00:00:00:00:14 : ignoring request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen_request(c.msg, env), c.served);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line, 2)) << log.all();
    }
  }
  MacFilterList white;
  white.mode = kListWhite;
  env.list = &white;
  env.proxy_mode = true;
  rec.proc_mac_filter = 0;
  Bytes w = with(ok, "", 1);
  // The white list is empty, so even an accepted MAC is dropped; in proxy mode the line is
  // prefixed with PDHCP.
  EXPECT_FALSE(screen_request(w, env));
  EXPECT_TRUE(log.has("PDHCP Inf: Not in While list MAC 02:00:00:00:00:04 : ignoring request", 2));
  // Destination rules.
  Bytes d = make_request({{53, {1}}});
  // No ciaddr, no giaddr and no broadcast flag: the answer is broadcast to 255.255.255.255.
  EXPECT_EQ(answer_destination(d).address, 0xFFFFFFFFu);
  // Sets the broadcast flag (top bit of the flags field) and the first byte of giaddr.
  d[10] = 0x80;
  d[24] = 10;
  EXPECT_EQ(answer_destination(d).port, 67) << "giaddr wins over the broadcast flag";
  d[12] = 10;
  EXPECT_EQ(answer_destination(d).port, 68) << "ciaddr wins over giaddr";
}

}  // namespace
}  // namespace quilo::dhcp
