/*
 * Tests the settings store: the descriptor table that places each named value at an offset, size
 * and type inside GlobalSettings, the default record, loading from an INI file, single reads,
 * saving through the registry queue, and restoring defaults. SettingsFile gives each test its own
 * temporary directory with a Quilo.ini path in it, and its load starts from the defaults and
 * overlays what the file holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "core/settings_store.h"
#include "core/thread_queue.h"
#include "platform/profile.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = tmp_ / "Quilo.ini";
  }
  void write(const std::string& text) {
    std::ofstream(path_) << text;
  }
  GlobalSettings load() {
    GlobalSettings s = default_global_settings();
    load_all_settings(s, path_);
    return s;
  }
  test::TempDir tmp_;
  std::string dir_, path_;
};

TEST(SettingsTable, DescriptorsCoverTheirFieldsInsideTheRecord) {
  std::set<std::string> names;
  for (const auto& d : kSettingDescriptors) {
    SCOPED_TRACE(d.value_name);
    // Each descriptor must lie inside the record; strings may have any size, every other type is 4
    // bytes, and the 70 names must all differ.
    EXPECT_LE(d.offset + d.size, sizeof(GlobalSettings));
    EXPECT_TRUE(d.type == kSettingString || d.size == 4);
    EXPECT_TRUE(names.insert(d.value_name).second) << "duplicate";
    // The key's tag names its section, but for the SYSLOG bind address and the DHCP keys.
    std::string section = section_of(d.key_path);
    EXPECT_FALSE(section.empty());
  }
  EXPECT_EQ(names.size(), 70u);
  EXPECT_STREQ(kSettingDescriptors[0].value_name, "QUILO_HideWnd");
  EXPECT_STREQ(kSettingDescriptors[69].value_name, "DHCP_LocalIP");
}

TEST(SettingsTable, DefaultRecordBytes) {
  GlobalSettings s = default_global_settings();
  const auto* b = reinterpret_cast<const uint8_t*>(&s);
  auto i32 = [&](size_t off) {
    int32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  // The offsets are checked byte for byte, so moving a field in GlobalSettings fails here; the two
  // bytes at 4616 are read little-endian as 1994.
  EXPECT_EQ(i32(260), 8);      // log level
  EXPECT_EQ(i32(264), 3);      // TFTP_Timeout
  EXPECT_EQ(i32(276), 1468);   // TFTP_LimitNegotiatedBlksize
  EXPECT_EQ(i32(488), 69);     // TFTP_Port
  EXPECT_EQ(i32(496), 1);      // option negotiation on
  EXPECT_EQ(i32(3204), 80);    // HTTP_Port
  EXPECT_EQ(i32(4608), 2000);  // statistics period
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 1132), "dorma8107");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 3208), "index.htm");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 4008), "/");
  EXPECT_EQ(b[4616] | b[4617] << 8, 1994);
}

TEST_F(SettingsFile, LoadRules) {
  write(
      "[TFTP]\n"
      "TFTP_Port=6969\n"
      "TFTP_LocalIP=192.168.100.200.300\n"
      "TFTP_Timeout=abc\n"
      "[http]\n"
      "http_defaultpage=\n"
      "HTTP_Port=-5\n"
      "[QUILO]\n"
      "QUILO_ConsolePassword=\n");
  GlobalSettings s = load();
  GlobalSettings d = default_global_settings();
  // The section "[http]" in lower case still supplies HTTP_Port, and a negative number is kept as
  // written, not replaced by the default.
  EXPECT_EQ(s.TFTP_Port, 6969);
  EXPECT_STREQ(s.TFTP_LocalIP, "192.168.100.200");  // cut to size - 1
  EXPECT_EQ(s.TFTP_Timeout, 0);                     // non-numeric reads as 0
  EXPECT_STREQ(s.HTTP_DefaultPage, "index.htm");    // empty counts as absent
  EXPECT_EQ(s.HTTP_Port, -5);
  EXPECT_STREQ(s.QUILO_ConsolePassword, "dorma8107");
  // Everything else keeps its default.
  EXPECT_EQ(s.TFTP_MaxRetransmit, d.TFTP_MaxRetransmit);
  EXPECT_EQ(s.FTP_LowestDataPort, d.FTP_LowestDataPort);
}

TEST_F(SettingsFile, ReadSettingReportsAbsentKeys) {
  write("[DHCP]\nDHCP_PoolSize=50\n");
  int32_t v = 7;
  // read_setting returns 0 for an absent key or a missing file and leaves the output untouched,
  // and 2 when the key is found; the last part of the key path names the section.
  EXPECT_EQ(read_setting("SOFTWARE\\QUILO\\DHCP", "DHCP_Missing", &v, 4, kSettingInteger, path_), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(read_setting("SOFTWARE\\QUILO\\DHCP", "DHCP_PoolSize", &v, 4, kSettingInteger, path_), 2);
  EXPECT_EQ(v, 50);
  // A change to the file is seen by the next read.
  usleep(10000);
  write("[DHCP]\nDHCP_PoolSize=75\n");
  // Nothing is cached between reads: after the file is rewritten the next read gives 75.
  EXPECT_EQ(read_setting("SOFTWARE\\QUILO\\DHCP", "DHCP_PoolSize", &v, 4, kSettingInteger, path_), 2);
  EXPECT_EQ(v, 75);
  EXPECT_EQ(read_setting("SOFTWARE\\QUILO\\DHCP", "DHCP_PoolSize", &v, 4, kSettingInteger,
                         dir_ + "/missing.ini"),
            0);
}

TEST_F(SettingsFile, SaveQueuesEverySectionButNfs) {
  // The registry queue must exist before save_all_settings, which posts one encoded SettingWrite
  // per descriptor; the 10 NFS descriptors are left out, so 60 entries arrive, each naming the
  // file set by set_settings_file_path.
  ASSERT_TRUE(queue_create(kRegistryQueue, kRegistryQueueCapacity));
  set_settings_file_path(path_);
  save_all_settings();
  std::set<std::string> sections;
  size_t count = 0;
  while (auto e = queue_take(kRegistryQueue)) {
    SettingWrite w;
    ASSERT_TRUE(decode_setting_write(e->bytes.data(), e->bytes.size(), &w));
    EXPECT_EQ(w.file, path_);
    sections.insert(w.section);
    ++count;
  }
  queue_close(kRegistryQueue);
  EXPECT_EQ(count, 70u - 10u);
  EXPECT_EQ(sections.count("NFS"), 0u);
  EXPECT_EQ(sections, (std::set<std::string>{"QUILO", "TFTP", "TFTPC", "FTP", "HTTP", "DNS",
                                             "SYSLOG", "SNTP", "DHCP"}));
}

TEST(SettingWrite, RoundTripsAndRejectsTruncatedBytes) {
  SettingWrite w{"TFTP", "TFTP_Port", "/etc/q.ini", "6969"};
  // The encoded form carries section, key, file and value; one byte short must be refused rather
  // than decoded partly.
  std::string bytes = encode_setting_write(w);
  SettingWrite back;
  ASSERT_TRUE(decode_setting_write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
  EXPECT_EQ(back.section, "TFTP");
  EXPECT_EQ(back.key, "TFTP_Port");
  EXPECT_EQ(back.value, "6969");
  EXPECT_FALSE(decode_setting_write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1, &back));
}

TEST_F(SettingsFile, RestoreDefaultsEmptiesTheFile) {
  write("[TFTP]\nTFTP_Port=6969\n");
  set_settings_file_path(path_);
  // The file is cut to zero bytes, so the next load finds no keys and TFTP_Port is back at its
  // default of 69.
  restore_defaults();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(load().TFTP_Port, 69);
}

}  // namespace
}  // namespace quilo
