// The lease journal on a real file: synced groups read back after a reopen, a cut or damaged
// tail dropped, folding into the settings values, and a failed fold that keeps the journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "dhcp/lease_journal.h"
#include "platform/temp_dir.h"

namespace quilo::dhcp {
namespace {

// Each test gets a fresh temporary directory holding the journal file. The settings map is the
// Backing that reads fall back to and that folds save into.
struct JournalFixture : ::testing::Test {
  test::TempDir tmp;
  std::string dir, path;
  std::map<std::string, std::string> settings;
  // When set, save writes nothing and fails with errno ENOSPC, so a test can make a fold fail on
  // demand.
  bool save_fails = false;

  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    dir = tmp.path();
    path = dir + "/quilo.ini.lease-journal";
  }
  // With fold_bytes 0, a commit does not fold on its own: the first test still finds its committed
  // lines in the file.
  JournalLeaseStore make(size_t fold_bytes = 0) {
    JournalLeaseStore::Backing b;
    b.read = [this](const std::string& k) -> std::optional<std::string> {
      auto it = settings.find(k);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    };
    b.save = [this](const LeaseValues& v) {
      if (save_fails) {
        errno = ENOSPC;
        return false;
      }
      for (const auto& [k, val] : v) settings[k] = val;
      return true;
    };
    return JournalLeaseStore(path, b, fold_bytes);
  }
  std::string file() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Adds raw bytes past the current end, which plants a damaged tail that open must detect.
  void append(const std::string& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
  }
};

TEST_F(JournalFixture, CommittedGroupsSurviveAReopenAndADamagedTailGoes) {
  settings["DHCP_Lease_NumLeases"] = "0";
  std::string error;
  {
    JournalLeaseStore j = make();
    ASSERT_TRUE(j.open(&error)) << error;
    j.write("DHCP_Lease_NumLeases", "1");
    j.write("DHCP_Lease_0DHCP_IP", "10.0.0.1");
    ASSERT_TRUE(j.commit(&error));
    j.write("DHCP_Lease_0DHCP_MAC", "02:00:00:00:00:01");  // staged, never committed
  }
  // Only the two committed writes reached the file, one journal_line each in write order. The
  // staged write went with the store.
  std::string good = file();
  EXPECT_EQ(good, journal_line("DHCP_Lease_NumLeases", "1") +
                      journal_line("DHCP_Lease_0DHCP_IP", "10.0.0.1"));
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"cut line", "DHCP_Lease_0DHCP_MAC\t02:00"},
      {"wrong sum", "DHCP_Lease_0DHCP_MAC\t02:00:00:00:00:01\t00000000\n"},
      {"zeros", std::string(64, '\0')},
  };
  // Each damaged tail is followed by a valid line, yet open cuts the file at the damage, so that
  // line is lost too. The file is back to exactly the committed content before the next case
  // appends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    append(c.tail + journal_line("DHCP_Lease_1DHCP_IP", "10.0.0.2"));
    JournalLeaseStore j = make();
    ASSERT_TRUE(j.open(&error)) << error;
    EXPECT_EQ(file(), good);  // everything from the damage on is gone
    EXPECT_EQ(j.read("DHCP_Lease_NumLeases"), "1");
    EXPECT_EQ(j.read("DHCP_Lease_0DHCP_IP"), "10.0.0.1");
    EXPECT_EQ(j.read("DHCP_Lease_0DHCP_MAC"), std::nullopt);
    EXPECT_EQ(j.read("DHCP_Lease_1DHCP_IP"), std::nullopt);
  }
  // New groups follow the last whole line.
  JournalLeaseStore j = make();
  ASSERT_TRUE(j.open(&error));
  j.write("DHCP_Lease_0DHCP_MAC", "02:00:00:00:00:01");
  ASSERT_TRUE(j.commit(&error));
  EXPECT_EQ(file(), good + journal_line("DHCP_Lease_0DHCP_MAC", "02:00:00:00:00:01"));
}

TEST_F(JournalFixture, FoldWritesTheSettingsAndEmptiesTheJournalOnlyOnSuccess) {
  std::string error;
  JournalLeaseStore j = make();
  ASSERT_TRUE(j.open(&error));
  j.write("DHCP_Lease_NumLeases", "1");
  j.write("DHCP_Lease_NumLeases", "2");  // the last value of a key wins
  ASSERT_TRUE(j.commit(&error));
  // A failed fold leaves the settings untouched and keeps the journal, so reads are still served
  // from it. The error holds the system text for ENOSPC.
  save_fails = true;
  EXPECT_FALSE(j.fold(&error));
  EXPECT_EQ(error, "No space left on device");
  EXPECT_FALSE(settings.count("DHCP_Lease_NumLeases"));
  EXPECT_FALSE(file().empty());
  EXPECT_EQ(j.read("DHCP_Lease_NumLeases"), "2");
  save_fails = false;
  ASSERT_TRUE(j.fold(&error)) << error;
  EXPECT_EQ(settings["DHCP_Lease_NumLeases"], "2");
  EXPECT_TRUE(file().empty());
  EXPECT_EQ(j.read("DHCP_Lease_NumLeases"), "2");  // now from the settings
}

// With a 200-byte threshold, a commit that grows the journal past it folds. The size after any
// commit therefore stays below the threshold plus 64 bytes for one line. Lease 0's value in the
// settings proves that a fold ran.
TEST_F(JournalFixture, GrownJournalIsFoldedAfterACommit) {
  std::string error;
  JournalLeaseStore j = make(200);
  ASSERT_TRUE(j.open(&error));
  for (int i = 0; i < 10; ++i) {
    j.write("DHCP_Lease_" + std::to_string(i) + "DHCP_IP", "10.0.0." + std::to_string(i + 1));
    ASSERT_TRUE(j.commit(&error));
    EXPECT_LT(j.bytes(), 200u + 64);
  }
  EXPECT_EQ(settings["DHCP_Lease_0DHCP_IP"], "10.0.0.1");
  EXPECT_EQ(j.read("DHCP_Lease_9DHCP_IP"), "10.0.0.10");
}

}  // namespace
}  // namespace quilo::dhcp
