/*
 * Checks the byte layouts of records and packets. A TransferEntry encodes to 44 little-endian
 * bytes, which open both the start record and each entry of the statistics report. TFTP error and
 * request packets are built in network byte order with NUL-ended strings. packet_text reads a text
 * field, and dir_txt_line formats one listing line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tftp/dir_txt.h"
#include "tftp/tftp_packet.h"
#include "records/transfer_entry.h"

namespace quilo::tftp {
namespace {

using Bytes = std::vector<uint8_t>;

// Every field gets different bytes, so a field written at the wrong offset or in the wrong order
// shows in kEntry.
TransferEntry sample() {
  TransferEntry e;
  e.number = 0x01020304;
  e.others_at_start = 5;
  e.bytes = 0x00100000;
  e.recoveries = 2;
  e.file_size = 0xAABBCCDD;
  e.start_time = 0x0000000065A1B2C3;
  e.start_time_copy = 0x0000000065A1B2C3;
  e.state = kStateCanceled;
  return e;
}

// Four-byte fields number, others_at_start, bytes, recoveries and file_size, then the two
// eight-byte times, then 2 for kStateCanceled and four zero bytes: 44 bytes in all.
const Bytes kEntry = {
    0x04, 0x03, 0x02, 0x01, 0x05, 0, 0, 0, 0, 0, 0x10, 0, 2, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA,
    0xC3, 0xB2, 0xA1, 0x65, 0, 0, 0, 0, 0xC3, 0xB2, 0xA1, 0x65, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};

TEST(Records, TransferEntryBytes) {
  auto b = encode_transfer_entry(sample());
  EXPECT_EQ(Bytes(b.begin(), b.end()), kEntry);
}

TEST(Records, StartRecordBytes) {
  // 324 bytes: the 44-byte entry, 20 bytes of counts and address, then a 260-byte name field.
  auto b = encode_start_record(sample(), 2, inet_addr("10.1.2.3"), htons(2000), "boot\\pxelinux.0");
  ASSERT_EQ(b.size(), 324u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), kEntry);
  // The argument 2 as four little-endian bytes, a two-byte 2, the port as htons left it (0x07D0 =
  // 2000), the four address octets and eight zero bytes.
  EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 64),
            (Bytes{2, 0, 0, 0, 2, 0, 0x07, 0xD0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::string name(reinterpret_cast<const char*>(b.data() + 64));
  EXPECT_EQ(name, "boot\\pxelinux.0");
  for (size_t i = 64 + name.size(); i < 324; ++i) ASSERT_EQ(b[i], 0) << i;
  // A name of 260 characters or more keeps its NUL.
  auto cut = encode_start_record(sample(), 1, 0, 0, std::string(300, 'x'));
  EXPECT_EQ(cut[323], 0);
  EXPECT_EQ(cut[322], 'x');
}

TEST(Records, StatisticsReport) {
  std::vector<TransferEntry> entries(3, sample());
  Bytes b = encode_statistics(0x0102030405060708, entries);
  // A 12-byte header, the entry count as four bytes then the 64-bit value as eight, both
  // little-endian, followed by 44 bytes per entry.
  ASSERT_EQ(b.size(), 12u + 44 * 3);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  // The third entry starts at 12 + 2 × 44 = 100.
  EXPECT_EQ(Bytes(b.begin() + 12 + 88, b.end()), kEntry);
  std::vector<TransferEntry> many(150, sample());
  // 150 entries give a report of only 101 entries.
  EXPECT_EQ(encode_statistics(0, many).size(), 12u + 44 * 101);
}

TEST(Records, ErrorPackets) {
  struct Case { int code; Bytes bytes; };
  // Opcode 5 and the error code, each as two big-endian bytes, then the message with its NUL.
  auto text = [](uint16_t code, const char* m) {
    Bytes b = {0, 5, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    b.insert(b.end(), m, m + strlen(m) + 1);
    return b;
  };
  std::vector<Case> cases = {
      {1, text(1, "File not found")},
      {2, text(2, "Access violation")},
      {3, text(3, "Disk full or allocation exceeded")},
      {4, text(4, "Illegal TFTP operation")},
      {99, text(99, "Canceled by administrator")},
      {102, text(0, "No such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(build_error_packet(c.code), c.bytes);
  }
}

TEST(Records, RequestPacket) {
  const Bytes get = build_request(kRrq, "boot\\pxelinux.0", {{"blksize", "1468"}, {"tsize", "0"}});
  // The literal is split after each "\0" so that a following digit is not read as part of an octal
  // escape; sizeof counts the literal's closing NUL.
  const char want[] = "\0\1boot\\pxelinux.0\0octet\0blksize\0" "1468\0tsize\0" "0";  // and its NUL
  EXPECT_EQ(get, Bytes(want, want + sizeof want));
  const Bytes put = build_request(kWrq, "f", {});
  // A write request with no options still carries mode "octet".
  EXPECT_EQ(put, (Bytes{0, 2, 'f', 0, 'o', 'c', 't', 'e', 't', 0}));
}

TEST(Records, PacketTextEndsAtItsNulOrTheDatagram) {
  struct Case { Bytes field; std::string text; };
  // The text ends at the first NUL or at the end of the field, whichever comes first, and an empty
  // field gives "".
  const std::vector<Case> cases = {
      {{'d', 'i', 's', 'k', 0, 'x'}, "disk"},
      {{'n', 'o', ' ', 'n', 'u', 'l'}, "no nul"},
      {{0, 'a'}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(packet_text(c.field), c.text);
  }
}

TEST(Records, DirTxtLine) {
  // The date in a listing line depends on the local time zone, so UTC fixes it.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case { std::string name; time_t t; long long size; std::string line; };
  // 1700000000 is 11/14/23 in UTC; a 70-character name is cut to 62; 5000000000 wraps to 32 bits,
  // 5000000000 − 4294967296 = 705032704.
  std::vector<Case> cases = {
      {"pxelinux.0", 1700000000, 46909, "pxelinux.0\t11/14/23\t46909\r\n"},
      {std::string(70, 'n'), 0, -1, std::string(62, 'n') + "\t01/01/70\t-1\r\n"},
      {"big.iso", 1700000000, 5000000000LL, "big.iso\t11/14/23\t705032704\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir_txt_line(c.name, c.t, c.size), c.line);
  }
}

}  // namespace
}  // namespace quilo::tftp
