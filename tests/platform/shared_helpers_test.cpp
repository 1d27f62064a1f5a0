// The small shared pieces of the platform layer: text helpers, the regular-expression wrapper,
// find records, the attribute stream, the datagram helper and the log sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/attribute_stream.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/udp_socket.h"
#include "platform/unique_fd.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

TEST(Text, CaseTrimSplitPrintfAndAddresses) {
  EXPECT_EQ(lower("BootMGR.EFI"), "bootmgr.efi");
  EXPECT_TRUE(iequals("WIA_WDS", "wia_wds"));
  EXPECT_FALSE(iequals("abc", "abcd"));
  // The comparison ignores case, so "a" sorts before "B" and gives -1.
  EXPECT_EQ(icompare("a", "B"), -1);
  EXPECT_EQ(ifind("xxLabel", "LABEL"), 2u);
  EXPECT_EQ(trim("\t a b \r\n"), "a b");
  // With an explicit character set only those characters are trimmed, so the '\r' stays.
  EXPECT_EQ(trim(" \t x\r ", " \t"), "x\r");
  EXPECT_EQ(trim("   "), "");
  // Empty fields between adjacent separators are kept.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  // "7-" plus 300 'x' is 302 characters, longer than the formatter's small buffer, so the longer
  // path is exercised.
  EXPECT_EQ(strprintf("%d-%s", 7, std::string(300, 'x').c_str()).size(), 302u);  // past the small buffer
  EXPECT_EQ(ipv4_text(inet_addr("192.168.1.20")), "192.168.1.20");
  EXPECT_EQ(parse_ipv4("10.0.0.255"), inet_addr("10.0.0.255"));
  // Rejected inputs: three parts, an octet over 255, an empty octet, trailing text, non-digits and
  // five parts.
  for (const char* bad : {"10.0.0", "10.0.0.256", "10.0..1", "1.2.3.4 ", "a.b.c.d", "1.2.3.4.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ipv4(bad).has_value());
  }
  char field[16];
  // 16 bytes holds the longest dotted quad (15 characters) plus its NUL.
  EXPECT_STREQ(ipv4_text(0xFFFFFFFFu, field), "255.255.255.255");
}

TEST(Regex, InlineCaseSwitchGroupsAndAnchors) {
  // The menu patterns switch case-blindness on in the middle of the pattern.
  EXPECT_TRUE(regex_match_prefix("^[ \t]*(?i)MENU[ \t]+(?i)LABEL[ \t]+", "  menu Label x"));
  EXPECT_FALSE(regex_match_prefix("^[ \t]*(?i)MENU[ \t]+", "x menu "));
  RegexMatch m;
  // Groups exclude the whole match and are [begin, end) byte offsets: in "menu label ^ 12) Linux",
  // "12" spans 13 to 15.
  ASSERT_TRUE(regex_search("\\^[ ]*(\\d{1,3})\\)", "menu label ^ 12) Linux", &m));
  ASSERT_EQ(m.groups.size(), 1u);
  EXPECT_EQ(m.groups[0], (std::pair<size_t, size_t>{13, 15}));
  EXPECT_TRUE(regex_match_full("\\d{1,3}\\|.*", "12|x"));
  // match_full needs the whole subject, so a fourth digit fails.
  EXPECT_FALSE(regex_match_full("\\d{1,3}", "1234"));

  // An unparsable pattern gives an invalid Regex with an error text, and every match on it is
  // false.
  Regex bad("(unclosed");
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(bad.search("(unclosed"));
  EXPECT_FALSE(regex_match_full("(unclosed", "(unclosed"));
}

TEST(FindData, RecordBytesAndWildcards) {
  FindRecord r;
  r.attributes = kFileAttributeArchive;
  r.creation = 0x0102030405060708ull;
  r.last_write = 0x1112131415161718ull;
  r.size = 0x0000000500000006ull;
  // The 36-byte record is little-endian throughout; 64-bit times go low half first, but the size
  // goes high half first.
  const auto b = find_record_bytes(r);
  const std::array<uint8_t, 36> expected = {
      0x20, 0, 0, 0,                                   // attributes
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // creation, low half first
      0, 0, 0, 0, 0, 0, 0, 0,                          // last access: always 0
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // last write
      5, 0, 0, 0,                                      // size high
      6, 0, 0, 0};                                     // size low
  EXPECT_EQ(b, expected);
  // The Unix epoch expressed in 100-nanosecond ticks since 1601.
  EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ull);

  // Matching ignores case, "*.*" matches a name without a dot, and "a*b*c" fails because the name
  // does not end in 'c'.
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*.inf", "NET.INF", true}, {"*.inf", "net.inf.bak", false},
               {"*.in_", "e1000.IN_", true}, {"*.*", "README", true},
               {"?ab*", "xABcd", true},     {"a*b*c", "aXbYbZ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
  }
}

TEST(FindData, ReadsEntriesWithoutTheirAccessTime) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir / "b.INF") << "12345";
  std::ofstream(dir / "a.inf") << "1";
  ::mkdir((dir / "sub.inf").c_str(), 0755);
  // Directories match the pattern too; the expected order is a.inf, b.INF, then sub.inf.
  const auto entries = find_entries(dir.path(), "*.inf");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.inf");
  EXPECT_EQ(entries[1].name, "b.INF");
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_TRUE(entries[2].directory());
  EXPECT_EQ(entries[2].size, 0u);
  const auto before = find_record_bytes(entries[1]);
  std::string content;
  // Reading may update the access time, but the record's access field is always 0, so the bytes
  // must not change.
  std::ifstream(dir / "b.INF") >> content;  // reading must not change the stamp input
  EXPECT_EQ(find_record_bytes(*find_record_of(dir / "b.INF")), before);
  EXPECT_FALSE(find_record_of(dir / "missing").has_value());
}

TEST(AttributeStream, PermissionsKeepTheLinkFlag) {
  test::TempDir dir;
  const std::string file = dir / "f";
  std::ofstream(file) << "x";
  if (!attribute_streams_supported(dir.path())) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_FALSE(read_attribute_stream(file).has_value());
  ASSERT_TRUE(set_attribute_permissions(file, 0755));
  // 0755 octal is 493, which is 0x01ED.
  EXPECT_EQ(read_attribute_stream(file), 0x01ED);  // 0755 as stored on the wire
  ASSERT_TRUE(write_attribute_stream(file, kAttributeSymlink | 0777));
  ASSERT_TRUE(set_attribute_permissions(file, 04644));
  // Setting permissions replaces only the permission bits and keeps kAttributeSymlink.
  EXPECT_EQ(read_attribute_stream(file), kAttributeSymlink | 04644);
  // The support test leaves no stream behind on the directory.
  EXPECT_FALSE(read_attribute_stream(dir.path()).has_value());
}

TEST(UdpSocket, LocalAddressTooLargeAndWake) {
  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_TRUE(enable_local_address_info(rx.get()));
  uint8_t buf[8];

  ASSERT_TRUE(send_wake_datagram(0, ntohs(a.sin_port)));
  Received r = receive_datagram(rx.get(), buf, sizeof buf, 2000);
  ASSERT_EQ(r.status, ReceiveStatus::kDatagram);
  EXPECT_TRUE(is_wake_datagram(buf, r.length));
  EXPECT_EQ(r.local_address, htonl(INADDR_LOOPBACK));
  EXPECT_GT(r.local_interface, 0);

  UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const char big[9] = "12345678";
  // 9 bytes into an 8-byte buffer must report kTooLarge along with the true length.
  ASSERT_EQ(send_datagram(tx.get(), big, 9, a), 9);
  r = receive_datagram(rx.get(), buf, sizeof buf, 2000);
  EXPECT_EQ(r.status, ReceiveStatus::kTooLarge);
  EXPECT_EQ(r.length, 9u);

  EXPECT_EQ(receive_datagram(rx.get(), buf, sizeof buf, 50).status, ReceiveStatus::kNothing);
  Event wake(false);
  wake.set();
  // With the event already set, the call returns kNothing and flags event_set.
  r = receive_datagram(rx.get(), buf, sizeof buf, 2000, &wake);
  EXPECT_EQ(r.status, ReceiveStatus::kNothing);
  EXPECT_TRUE(r.event_set);
}

TEST(LogSink, ProcessSinkDropsUntilInstalled) {
  LogCollector collector;
  // The previous sink is restored at the end, so other tests keep their logging.
  LogSink* previous = set_process_log(nullptr);
  process_log().printf(kLogFailure, "lost %d", 1);
  set_process_log(&collector);
  process_log().printf(kLogNotable, "TFTP Warn: %s", "kept");
  set_process_log(previous);
  ASSERT_EQ(collector.entries.size(), 1u);
  // kLogNotable is recorded as level 1.
  EXPECT_EQ(collector.entries[0].level, 1);
  EXPECT_TRUE(collector.contains("Warn: kept"));
}

}  // namespace
}  // namespace quilo
