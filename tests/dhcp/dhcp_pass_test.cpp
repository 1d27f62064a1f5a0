// The server pass without sockets: request bytes decided over a lease pool, the answer built with
// the server fields the sender chose, the ping probe as a decision the pass answers, and an ACK's
// lease made durable by the commit step before the ACK may leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "dhcp/dhcp_handler.h"
#include "dhcp/lease_journal.h"
#include "dhcp_record_fixture.h"
#include "dhcp_test_util.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

using test::Bytes;
using test::make_request;

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0xA};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0xB};

uint32_t ip(const char* text) { return *parse_dotted(text); }

Bytes request_for(const char* address) {
  uint32_t a = ip(address);
  Bytes b(4);
  std::memcpy(b.data(), &a, 4);
  return make_request({{53, {3}}, {50, b}}, kMacA);
}

struct PassFixture : ::testing::Test {
  DhcpSettingsRecord rec{};
  LeasePool pool;
  int64_t clock = 1'700'000'000;
  HandlerEnv env;
  test::LogCapture log;
  const ServerAddresses server{ip("10.0.0.1"), ip("10.0.0.9")};

  void SetUp() override {
    test::RecordSetter(rec).pool("10.0.0.10", 4).lease_minutes(60).next_server_automatic();
    LeasePool::Hooks h;
    h.now = [this] { return clock; };
    pool.set_hooks(h);
    pool.configure(rec.pool_start, rec.pool_size, rec.lease_time, false);
    env.record = &rec;
    env.pool = &pool;
    env.server.addresses = server;
  }

  // The decide step as the pass runs it: each probe asked for is answered from silent (the
  // addresses that stay silent), and during_probe runs while the lock would be released.
  std::optional<size_t> decide(Bytes& m, const std::map<uint32_t, bool>& silent = {},
                               const std::function<void()>& during_probe = {}) {
    DhcpDecision d = decide_dhcp(m, env);
    while (d.kind == DhcpDecision::Kind::kProbe) {
      probed.push_back(ipv4_text(d.probe));
      if (during_probe) during_probe();
      auto it = silent.find(d.probe);
      const ProbeOutcome o{d.probe, it == silent.end() || it->second, d.probe_round};
      d = decide_dhcp(m, env, &o);
    }
    return finish_dhcp(m, d, env);
  }
  std::vector<std::string> probed;
};

// OFFER and ACK carry the server fields handed in: option 54 and siaddr, nothing patched later.
TEST_F(PassFixture, AnswersCarryTheGivenServerFields) {
  struct Case {
    const char* name;
    Bytes msg;
    int type;
  } cases[] = {{"discover", make_request({{53, {1}}}, kMacA), kDhcpOffer},
               {"request", request_for("10.0.0.10"), kDhcpAck}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto len = decide(c.msg);
    ASSERT_TRUE(len);
    auto o53 = find_option(std::span<const uint8_t>(c.msg.data(), *len), 53);
    auto o54 = find_option(std::span<const uint8_t>(c.msg.data(), *len), 54);
    ASSERT_TRUE(o53 && o54);
    EXPECT_EQ(c.msg[o53->offset], c.type);
    EXPECT_EQ(read_address(c.msg, o54->offset), server.server_id);
    EXPECT_EQ(read_address(c.msg, kOffSiaddr), server.next_server);
    EXPECT_EQ(ipv4_text(read_address(c.msg, kOffYiaddr)), "10.0.0.10");
  }
}

// With the ping probe on, a DISCOVER's decision asks for the probe; the pass probes (another
// client may run meanwhile) and decides again. An address that answers is suppressed and the
// next one probed; the receipt is logged once.
TEST_F(PassFixture, ProbeIsADecisionAndTheRequestIsDecidedAgain) {
  env.ping_on = true;
  struct Case {
    const char* name;
    std::map<uint32_t, bool> silent;
    bool other_client_meanwhile;
    std::vector<std::string> probed;
    const char* offered;  // nullptr: no offer
  } cases[] = {
      {"silent", {}, false, {"10.0.0.10"}, "10.0.0.10"},
      {"first answers", {{ip("10.0.0.10"), false}}, false, {"10.0.0.10", "10.0.0.11"}, "10.0.0.11"},
      {"taken while probing", {}, true, {"10.0.0.10", "10.0.0.11"}, "10.0.0.11"},
      {"all answer", {{ip("10.0.0.10"), false}, {ip("10.0.0.11"), false}, {ip("10.0.0.12"), false},
                      {ip("10.0.0.13"), false}},
       false, {"10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13"}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool.clear();
    probed.clear();
    test::LogCapture lines;
    bool ran = false;
    auto other = [&] {
      if (!c.other_client_meanwhile || ran) return;
      ran = true;
      // Another client's REQUEST for the address under probe, decided while the lock is free.
      Lease* l = pool.find_by_address(ip("10.0.0.10"));
      ASSERT_NE(l, nullptr);
      pool.assign(l, l->address, kMacB, 6);
    };
    Bytes m = make_request({{53, {1}}}, kMacA);
    auto len = decide(m, c.silent, other);
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(lines.count("DHCP Inf: Rcvd DHCPDISCOVER from IP 0.0.0.0, MAC 02:00:00:00:00:0A"), 1);
    if (!c.offered) {
      EXPECT_FALSE(len);
      EXPECT_TRUE(lines.has("DHCP Err: No more addresses or address previously allocated by another server", 1));
      continue;
    }
    ASSERT_TRUE(len);
    EXPECT_EQ(ipv4_text(read_address(m, kOffYiaddr)), c.offered);
    EXPECT_TRUE(lines.has(std::string("DHCP Inf: Address ") + c.offered + " is being OFFERED", 2));
    for (const auto& [address, s] : c.silent)
      if (!s) {
        EXPECT_TRUE(lines.has("DHCP Inf: Suppress pingable address " + ipv4_text(address), 2));
      }
  }
}

// The commit step: the ACK's lease is in the journal, durable, before the ACK may leave; a
// fresh pool over the reopened journal holds it.
TEST_F(PassFixture, AckedLeaseIsDurableAfterTheCommitStep) {
  char tmpl[] = "/tmp/quilo-pass-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/quilo.ini.lease-journal";
  std::map<std::string, std::string> settings;
  auto make_store = [&] {
    JournalLeaseStore::Backing b;
    b.read = [&](const std::string& k) -> std::optional<std::string> {
      auto it = settings.find(k);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    };
    b.save = [&](const LeaseValues& v) {
      for (const auto& [k, val] : v) settings[k] = val;
      return true;
    };
    return JournalLeaseStore(path, b, 0);
  };
  JournalLeaseStore store = make_store();
  std::string error;
  ASSERT_TRUE(store.open(&error)) << error;
  LeasePool::Hooks h = pool.hooks();
  h.store = &store;
  pool.set_hooks(h);
  pool.configure(rec.pool_start, rec.pool_size, rec.lease_time, true);

  Bytes d = make_request({{53, {1}}}, kMacA);
  ASSERT_TRUE(decide(d));
  const uint64_t before = pool.changes();
  Bytes r = request_for("10.0.0.10");
  ASSERT_TRUE(decide(r));
  EXPECT_NE(pool.changes(), before) << "the ACK waits for the commit";
  EXPECT_TRUE(pool.uncommitted());
  ASSERT_TRUE(pool.commit(&error)) << error;
  EXPECT_FALSE(pool.uncommitted());

  JournalLeaseStore reopened = make_store();
  ASSERT_TRUE(reopened.open(&error)) << error;
  LeasePool after;
  LeasePool::Hooks h2;
  h2.now = [this] { return clock; };
  h2.store = &reopened;
  after.set_hooks(h2);
  after.configure(rec.pool_start, rec.pool_size, rec.lease_time, true);
  after.load();
  Lease* l = after.find_by_address(ip("10.0.0.10"));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::memcmp(l->mac, kMacA, 6), 0);
  EXPECT_NE(l->lease_start, 0);
  store.close();
  reopened.close();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quilo::dhcp
