// The allocation sequences, reuse timing, persistence round trip and the console lease list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "records/dhcp_validators.h"
#include "dhcp/lease_pool.h"
#include "dhcp/mac_vendors.h"
#include "dhcp_test_util.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

// An empty value reads as absent, like a missing key. Writes go straight into the map, with
// nothing staged.
struct MapStore : LeaseStore {
  std::map<std::string, std::string> values;
  int writes = 0;
  std::optional<std::string> read(const std::string& k) override {
    auto it = values.find(k);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& k, const std::string& v) override {
    values[k] = v;
    ++writes;
  }
};

// The clock is a plain seconds value that tests step exactly. wake counts hook calls, and log
// captures the pool's messages for the has checks.
struct PoolFixture : ::testing::Test {
  int64_t clock = 1'700'000'000;
  MapStore store;
  int wakes = 0;
  LeasePool pool;
  test::LogCapture log;
  void SetUp() override {
    LeasePool::Hooks h;
    h.now = [this] { return clock; };
    h.store = &store;
    h.wake = [this] { ++wakes; };
    pool.set_hooks(h);
  }
  // The MACs differ only in the last byte, so client n is identified by n.
  static std::array<uint8_t, 6> mac(int n) { return {0x02, 0, 0, 0, 0, static_cast<uint8_t>(n)}; }
  Lease* get(int client, const char* requested = nullptr, int type = 1) {
    auto m = mac(client);
    // A requested address of 0 means nothing was asked for.
    return pool.allocate(type, requested ? *parse_dotted(requested) : 0, m.data(), 6);
  }
  static std::string ip(const Lease* l) { return l ? ipv4_text(l->address) : "none"; }
};

TEST_F(PoolFixture, SuccessorSkipsBroadcastAndNetworkAddresses) {
  pool.configure(*parse_dotted("192.168.1.250"), 10, 60, false);
  const char* want[] = {"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253",
                        "192.168.1.254", "192.168.2.1",   "192.168.2.2",   "192.168.2.3"};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ip(get(i)), want[i]);
  }
  EXPECT_TRUE(log.has("DHCP Inf: Reply with new : 192.168.2.3", 12));
}

// Requests inside the pool are granted as asked. An unrequested allocation fills the gap at .11. A
// request outside the pool is handled like no request and gets .13.
TEST_F(PoolFixture, GapAfterPoolStartIsFilled) {
  pool.configure(*parse_dotted("10.0.0.10"), 20, 60, false);
  EXPECT_EQ(ip(get(1, "10.0.0.10")), "10.0.0.10");
  EXPECT_EQ(ip(get(2, "10.0.0.12")), "10.0.0.12");
  EXPECT_EQ(ip(get(3)), "10.0.0.11");
  EXPECT_EQ(ip(get(4, "10.0.1.200")), "10.0.0.13") << "outside the pool: as if nothing was asked";
}

// Asking for another free address moves the client: its old lease is freed, the count stays 1 and
// wake runs once.
TEST_F(PoolFixture, RequestedAddressMovesTheClient) {
  pool.configure(*parse_dotted("10.0.0.20"), 10, 60, false);
  EXPECT_EQ(ip(get(1)), "10.0.0.20");
  EXPECT_EQ(ip(get(1, "10.0.0.21")), "10.0.0.21");
  EXPECT_TRUE(log.has("DHCP Inf: Freeing lease 10.0.0.20 owned by MAC 02:00:00:00:00:01", 5));
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(ip(get(1)), "10.0.0.21");
  EXPECT_TRUE(log.has("DHCP Inf: Reply with previously allocated : 10.0.0.21", 12));

  // Another client asks for .21: held and active once acknowledged, so it gets a new one.
  pool.mark_acknowledged(pool.find_by_mac(mac(1).data(), 6));
  // Client 2 gets .20, the address freed by the move.
  EXPECT_EQ(ip(get(2, "10.0.0.21")), "10.0.0.20");
  // Expired: the request is granted.
  clock += 61 * 60;
  // 61 minutes is past the 60-minute lease, so the acknowledged lease on .21 has expired and
  // client 3 is granted it.
  EXPECT_EQ(ip(get(3, "10.0.0.21")), "10.0.0.21");
  EXPECT_TRUE(log.has("DHCP Inf: Request for 10.0.0.21 granted", 5));
}

// In a pool of two, a is only offered and b is acknowledged. At 60 s nothing is reusable. At 121
// s, a's offer is more than 120 s old, so a goes to client 3 with its MAC replaced, while
// acknowledged b is kept.
TEST_F(PoolFixture, FullPoolReusesAfter120Seconds) {
  pool.configure(*parse_dotted("10.0.0.1"), 2, 60, false);
  Lease* a = get(1);
  Lease* b = get(2);
  pool.mark_acknowledged(b);
  clock += 60;
  EXPECT_EQ(get(3), nullptr) << "offered 60 s ago: not reusable yet";
  clock += 61;
  EXPECT_EQ(get(3), a);
  EXPECT_TRUE(log.has("DHCP Inf: Reply with reuse : 10.0.0.1", 12));
  EXPECT_EQ(std::memcmp(a->mac, mac(3).data(), 6), 0);
}

// release zeroes the start time but keeps the address and MAC, so the same client gets the same
// lease back.
TEST_F(PoolFixture, ReleaseKeepsBindingAndPingSuppresses) {
  pool.configure(*parse_dotted("10.0.0.1"), 5, 60, false);
  Lease* l = get(1);
  pool.mark_acknowledged(l);
  pool.release(l);
  EXPECT_EQ(l->lease_start, 0);
  EXPECT_EQ(get(1), l);
  EXPECT_TRUE(log.has("DHCP Inf: Reply with previously allocated : 10.0.0.1", 12));

  // The first two candidates answer the ping.
  int probes = 0;
  auto m = mac(2);
  // The probe returns false on its first two calls, meaning the address answered. The first
  // candidates after the held .1, namely .2 and .3, are suppressed, and .4 is returned.
  Lease* p = pool.allocate_probed(1, 0, m.data(), 6, [&](uint32_t) { return ++probes > 2; });
  EXPECT_EQ(ip(p), "10.0.0.4");
  EXPECT_TRUE(log.has("DHCP Inf: Suppress pingable address 10.0.0.2", 2));
  // A suppressed address stays in the table as a lease with kSuppressedMac and a nonzero start.
  Lease* marker = pool.find_by_address(*parse_dotted("10.0.0.3"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(std::memcmp(marker->mac, kSuppressedMac, 6), 0);
  EXPECT_NE(marker->lease_start, 0);
  // Lease list: the marker shows "-".
  auto msg = pool.lease_list_message();
  // The list is a 4-byte count, then one 59-byte entry per lease: address text at 0, MAC text at
  // 16, offer time at 43 and start time at 51. The marker's entry shows "-" as its MAC.
  ASSERT_EQ(msg.size(), 4 + 59 * 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(&msg[4 + 59 * 1 + 16]), "-");
  EXPECT_STREQ(reinterpret_cast<char*>(&msg[4 + 59 * 3]), "10.0.0.4");
  int64_t start;
  std::memcpy(&start, &msg[4 + 59 * 1 + 51], 8);
  EXPECT_EQ(start, clock);
}

// The console's lease entry: a MAC text longer than its field is cut to 26 characters and
// still ends in a NUL before the offer time; the count and both times are little-endian.
TEST_F(PoolFixture, LeaseListEntryFields) {
  VendorTable vendors;
  // The vendor entry covers the test MACs, so mac_text includes a name long enough to overflow the
  // MAC field.
  vendors.load_text("02:00:00:00:00:00/36\tAVendorNameLongEnoughToFillTheField\n");
  LeasePool::Hooks h = pool.hooks();
  h.vendors = &vendors;
  pool.set_hooks(h);
  pool.configure(*parse_dotted("192.168.100.200"), 5, 60, false);
  Lease* l = get(1);
  pool.mark_acknowledged(l);
  const std::string mac_text = pool.mac_text(*l);
  ASSERT_GT(mac_text.size(), 26u) << "the fixture needs a MAC text longer than its field";

  auto msg = pool.lease_list_message();
  ASSERT_EQ(msg.size(), 4 + 59u);
  const uint8_t count[4] = {1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(msg.data(), count, 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(&msg[4]), "192.168.100.200");
  // The MAC field runs from 16 to 42: 26 characters, then the NUL that EXPECT_STREQ and this
  // std::string rely on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&msg[4 + 16])), mac_text.substr(0, 26));
  int64_t offer, start;
  std::memcpy(&offer, &msg[4 + 43], 8);
  std::memcpy(&start, &msg[4 + 51], 8);
  EXPECT_EQ(offer, clock);
  EXPECT_EQ(start, clock);
}

TEST_F(PoolFixture, PersistenceRoundTrip) {
  // The last configure argument turns on writing to the store. Keys are indexed by table position,
  // and the unacknowledged lease 0 is stored with the start-time text for 0.
  pool.configure(*parse_dotted("10.0.0.1"), 10, 60, true);
  get(1);
  Lease* b = get(2);
  pool.mark_acknowledged(b);
  EXPECT_EQ(store.values["DHCP_Lease_NumLeases"], "2");
  EXPECT_EQ(store.values["DHCP_Lease_1DHCP_MAC"], "02:00:00:00:00:02");
  EXPECT_EQ(store.values["DHCP_Lease_1DHCP_IP"], "10.0.0.2");
  EXPECT_EQ(store.values["DHCP_Lease_1DHCP_LeaseStartTime"], lease_time_text(clock));
  EXPECT_EQ(store.values["DHCP_Lease_0DHCP_LeaseStartTime"], lease_time_text(0));
  // parse_lease_time inverts lease_time_text, including 0 for a lease that never started.
  EXPECT_EQ(parse_lease_time(lease_time_text(clock)), clock);
  EXPECT_EQ(parse_lease_time(lease_time_text(0)), 0);

  // A fresh pool on the same store loads both leases with their start times, and client 2 gets its
  // old .2 back.
  LeasePool again;
  LeasePool::Hooks h;
  h.now = [this] { return clock; };
  h.store = &store;
  again.set_hooks(h);
  again.configure(*parse_dotted("10.0.0.1"), 10, 60, true);
  again.load();
  ASSERT_EQ(again.count(), 2u);
  EXPECT_EQ(again.at(1).lease_start, clock);
  EXPECT_EQ(again.at(0).lease_start, 0);
  auto m = mac(2);
  EXPECT_EQ(again.allocate(1, 0, m.data(), 6)->address, *parse_dotted("10.0.0.2"));
}

// Records with a zero MAC, with an address outside .1 to .5, or with an address already held are
// dropped. Six records against size 5 raise the notice, and an unreadable start time loads as 0.
// The store is rewritten with the survivors renumbered.
TEST_F(PoolFixture, LoadDropsBadRecordsAndCutsToPoolSize) {
  auto put = [&](int n, const char* mac_text, const char* ip_text) {
    std::string p = "DHCP_Lease_" + std::to_string(n);
    store.values[p + "DHCP_MAC"] = mac_text;
    store.values[p + "DHCP_IP"] = ip_text;
    store.values[p + "DHCP_InitialOfferTime"] = "01/02/2024/10:00:00";
    store.values[p + "DHCP_LeaseStartTime"] = "garbage";
  };
  put(0, "02:00:00:00:00:01", "10.0.0.1");
  put(1, "00:00:00:00:00:00", "10.0.0.2");  // zero MAC
  put(2, "02:00:00:00:00:03", "10.0.9.9");  // outside the pool
  put(3, "02:00:00:00:00:04", "10.0.0.4");
  put(4, "02:00:00:00:00:05", "10.0.0.4");  // same address as the one before
  put(5, "02:00:00:00:00:06", "10.0.0.6");
  store.values["DHCP_Lease_NumLeases"] = "6";
  std::string notice;
  pool.hooks().notice_box = [&](const char* t) { notice = t; };
  pool.configure(*parse_dotted("10.0.0.1"), 5, 60, true);
  pool.load();
  EXPECT_EQ(notice, "The pool size is too small for the number of leases, ignoring extra leases");
  ASSERT_EQ(pool.count(), 2u);
  EXPECT_EQ(ipv4_text(pool.at(0).address), "10.0.0.1");
  EXPECT_EQ(ipv4_text(pool.at(1).address), "10.0.0.4");
  EXPECT_EQ(pool.at(1).lease_start, 0);
  EXPECT_EQ(store.values["DHCP_Lease_NumLeases"], "2");
  EXPECT_EQ(store.values["DHCP_Lease_1DHCP_IP"], "10.0.0.4");
}

// A list damaged by hand: every later claim on a held address goes, next to it or not, and
// each one is logged.
TEST_F(PoolFixture, LoadDropsEverySecondClaimOnAnAddress) {
  // Positions 2, 4 and 5 repeat addresses held by positions 0 and 1. The first claim is kept
  // whether or not the repeat is adjacent, and each log line names the stored index.
  const char* rows[][2] = {{"02:00:00:00:00:01", "10.0.0.1"}, {"02:00:00:00:00:02", "10.0.0.2"},
                           {"02:00:00:00:00:03", "10.0.0.1"}, {"02:00:00:00:00:04", "10.0.0.3"},
                           {"02:00:00:00:00:05", "10.0.0.2"}, {"02:00:00:00:00:06", "10.0.0.1"}};
  for (int n = 0; n < 6; ++n) {
    std::string p = "DHCP_Lease_" + std::to_string(n);
    store.values[p + "DHCP_MAC"] = rows[n][0];
    store.values[p + "DHCP_IP"] = rows[n][1];
  }
  store.values["DHCP_Lease_NumLeases"] = "6";
  pool.configure(*parse_dotted("10.0.0.1"), 10, 60, true);
  pool.load();
  ASSERT_EQ(pool.count(), 3u);
  const int kept[] = {1, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pool.at(i).mac[5], kept[i]);
  }
  EXPECT_TRUE(log.has(
      "DHCP Warn: Stored lease 2 dropped: address 10.0.0.1 is already held by MAC 02:00:00:00:00:01", 2));
  EXPECT_TRUE(log.has(
      "DHCP Warn: Stored lease 4 dropped: address 10.0.0.2 is already held by MAC 02:00:00:00:00:02", 2));
  EXPECT_TRUE(log.has(
      "DHCP Warn: Stored lease 5 dropped: address 10.0.0.1 is already held by MAC 02:00:00:00:00:01", 2));
  EXPECT_EQ(store.values["DHCP_Lease_NumLeases"], "3");
}

// A store that keeps only what a successful commit carried, and can be made to fail.
struct DiskStore : LeaseStore {
  std::map<std::string, std::string> disk, staged;
  bool full = false;
  std::optional<std::string> read(const std::string& k) override {
    auto it = disk.find(k);
    if (it == disk.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& k, const std::string& v) override { staged[k] = v; }
  // A failed commit also drops what was staged, so nothing of that group reaches the disk or waits
  // for a later commit.
  bool commit(std::string* error) override {
    if (full) {
      staged.clear();
      *error = "No space left on device";
      return false;
    }
    for (auto& [k, v] : staged) disk[k] = v;
    staged.clear();
    return true;
  }
  void discard() override { staged.clear(); }
};

// A group that could not be saved is taken back: the table is what the disk holds, and once
// the disk takes writes again the same leases are written in full, none skipped.
TEST_F(PoolFixture, FailedCommitServesFromDiskAndSkipsNothingLater) {
  // After the failed commit the table matches the disk: one lease, with lease 0's start unchanged
  // and client 2 unknown. The retry writes every key of the group again, even though the values
  // equal the lost ones.
  DiskStore disk;
  LeasePool::Hooks h = pool.hooks();
  h.store = &disk;
  pool.set_hooks(h);
  pool.configure(*parse_dotted("10.0.0.1"), 10, 60, true);
  pool.mark_acknowledged(get(1));
  std::string error;
  ASSERT_TRUE(pool.commit(&error));

  disk.full = true;
  Lease* b = get(2);
  pool.mark_acknowledged(b);
  EXPECT_FALSE(pool.commit(&error));
  EXPECT_EQ(error, "No space left on device");
  ASSERT_EQ(pool.count(), 1u);
  auto m2 = mac(2);
  EXPECT_EQ(pool.find_by_mac(m2.data(), 6), nullptr);
  EXPECT_EQ(pool.at(0).lease_start, clock);

  disk.full = false;
  pool.mark_acknowledged(get(2));  // the same values as the lost group
  ASSERT_TRUE(pool.commit(&error));
  EXPECT_EQ(disk.disk["DHCP_Lease_NumLeases"], "2");
  EXPECT_EQ(disk.disk["DHCP_Lease_1DHCP_MAC"], "02:00:00:00:00:02");
  EXPECT_EQ(disk.disk["DHCP_Lease_1DHCP_IP"], "10.0.0.2");
  EXPECT_EQ(disk.disk["DHCP_Lease_1DHCP_LeaseStartTime"], lease_time_text(clock));
}

// The ping probe may let other requests run: an address taken meanwhile is not handed out.
TEST_F(PoolFixture, ProbedAddressTakenMeanwhileIsNotReturned) {
  // While probing the first candidate .1, the callback gives it to another MAC. The returned lease
  // is .2, owned by client 1.
  pool.configure(*parse_dotted("10.0.0.1"), 5, 60, false);
  auto m = mac(1);
  bool first = true;
  Lease* l = pool.allocate_probed(1, 0, m.data(), 6, [&](uint32_t a) {
    if (first) {
      first = false;
      Lease* held = pool.find_by_address(a);
      auto other = mac(9);
      pool.assign(held, a, other.data(), 6);
    }
    return true;
  });
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::memcmp(l->mac, m.data(), 6), 0);
  EXPECT_EQ(ipv4_text(l->address), "10.0.0.2");
}

// The list stops at 50 entries although 55 leases are held. resize(3) keeps three leases, so
// client 54's lease is gone and the list shrinks to 3 entries.
TEST_F(PoolFixture, ResizeCutsLeasesAndListIsCapped) {
  pool.configure(*parse_dotted("10.0.0.1"), 60, 60, false);
  for (int i = 0; i < 55; ++i) get(i);
  EXPECT_EQ(pool.lease_list_message().size(), 4 + 59 * 50u);
  pool.resize(3);
  EXPECT_EQ(pool.count(), 3u);
  auto m = mac(54);
  EXPECT_EQ(pool.find_by_mac(m.data(), 6), nullptr);
  EXPECT_EQ(pool.lease_list_message().size(), 4 + 59 * 3u);
}

}  // namespace
}  // namespace quilo::dhcp
