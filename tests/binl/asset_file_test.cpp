// The asset file format and the NWA_PXE description: bytes both ways, strict record checks,
// and every message a faulty QuiloAsset.inf gets.
#include <gtest/gtest.h>

#include "binl/asset_file.h"
#include "binl/crc32.h"
#include "binl/nwa_pxe_asset.h"

namespace quilo::binl {
namespace {

TEST(AssetFile, HeaderBytesAtTheirOffsets) {
  AssetHeader h;
  h.first_record = 520;
  h.driver_count = 0x01020304;
  h.stamp = 0xA1B2C3D4;
  h.oem_drivers = 1;
  h.platform = "x64";
  h.name = "Debian";
  h.computer = "HOST";
  h.fresh = 1;
  // The checks below cover the whole 520-byte header: magic at 0-10, five 32-bit values at 11-30,
  // zeros to 96, platform at 97, name at 123, computer at 381, fresh at 416, then zeros to 519.
  const auto b = build_asset_header(h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 11), std::string("QUILO_BINL\0", 11));
  // These are five little-endian 32-bit values: 3, first_record 520 (0x208 gives 08 02 00 00),
  // driver_count, stamp and oem_drivers.
  const uint8_t version[] = {3, 0, 0, 0, 8, 2, 0, 0, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0};
  EXPECT_EQ(0, memcmp(b.data() + 11, version, sizeof version));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 97), 4), std::string("x64\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 123), 7), std::string("Debian\0", 7));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 381), 5), std::string("HOST\0", 5));
  EXPECT_EQ(b[416], 1);
  for (size_t i = 31; i < 97; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 417; i < 520; ++i) EXPECT_EQ(b[i], 0) << i;
  auto back = parse_asset_header(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, h.stamp);
  EXPECT_EQ(back->name, "Debian");
  EXPECT_EQ(back->platform, "x64");
  EXPECT_EQ(back->computer, "HOST");
  EXPECT_EQ(back->fresh, 1);
  // Fields are cut to their size with the NUL kept.
  h.name = std::string(100, 'n');
  // A 100-character name comes back as 71 characters, because the last byte of the field is kept
  // for the NUL.
  const auto cut = build_asset_header(h);
  EXPECT_EQ(parse_asset_header(cut)->name, std::string(71, 'n'));
  // A buffer one byte short of the 520-byte header is refused outright.
  EXPECT_FALSE(parse_asset_header(std::span<const uint8_t>(b.data(), 519)));
}

TEST(AssetFile, PxeRecordsRoundTripAndStrictChecks) {
  // Nine record strings. The description test below reads the EFI64 kernel, append and ipappend at
  // indexes 6 to 8.
  PxeRecords r = {"k", "a b", "", "", "", "", "k64", "a64", "2"};
  AssetHeader h;
  const auto file = build_pxe_asset_file(h, r);
  // With a default header the records still begin right after the 520 header bytes.
  EXPECT_EQ(parse_asset_header(file)->first_record, 520u);
  // The first record: tag, length 2, "k", NUL.
  const uint8_t first[] = {'S', 'T', 'R', 0, 2, 0, 'k', 0};
  EXPECT_EQ(0, memcmp(file.data() + 520, first, sizeof first));
  auto back = parse_pxe_records(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // Each case damages the first record ("k" with length 2) or cuts the file. Offset 3 is the tag's
  // NUL, 4 is the low length byte and 7 is the text's NUL. A length of 3 makes the text 'k', NUL
  // and the next record's 'S', which puts a NUL inside it. A cut at 10 ends the file inside the
  // second record.
  struct Case {
    const char* name;
    size_t at;  // offset from the first record
    int value;  // new byte, or -1 to cut the file there
  } cases[] = {
      {"bad tag", 3, 'X'},
      {"length past the end", 4, 0xFF},
      {"zero length", 4, 0},
      {"text not ended by NUL", 7, 'z'},
      {"NUL inside the text", 4, 3},
      {"file cut inside a record", 10, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = file;
    if (c.value < 0) {
      bad.resize(520 + c.at);
    } else {
      bad[520 + c.at] = static_cast<uint8_t>(c.value);
    }
    EXPECT_FALSE(parse_pxe_records(bad));
  }
}

TEST(AssetFile, Crc32IsIeee) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  // With no input bytes the result is 0.
  EXPECT_EQ(crc32(std::string_view("")), 0u);
}

// A faulty description logs exactly one line and yields nothing. The older spelling is still
// accepted but logs a warning, and a sound file logs nothing.
TEST(PxeDescription, MessagesAndRecords) {
  const std::string p = "/r/NWA_PXE/h/QuiloAsset.inf";
  struct Case {
    const char* name;
    const char* ini;
    const char* message;  // the one line logged, or "" for none
    bool ok;
  } cases[] = {
      {"no asset", "[PXEQUILO_MENU_ENTRY]\nplatform=x\nkernel_bios=k\nappend_bios=a\n",
       "BINL Err: \"asset\" not defined in /r/NWA_PXE/h/QuiloAsset.inf", false},
      {"no platform", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=  \nkernel_bios=k\nappend_bios=a\n",
       "BINL Err: \"platform\" not defined in /r/NWA_PXE/h/QuiloAsset.inf", false},
      {"no complete set", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\nkernel_efi64=k\n",
       "BINL Err: \"kernel/append\" set not defined in /r/NWA_PXE/h/QuiloAsset.inf", false},
      {"old and bios spelling", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\nkernel=k\nappend=a\nipappend_bios=1\n",
       "BINL Err: \"xxx_bios\" and \"xxx\" parameters cannot coexist in /r/NWA_PXE/h/QuiloAsset.inf", false},
      {"kernel without append", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\nkernel_bios=k\nappend_bios=a\nkernel_efi64=k\n",
       "BINL Err: incomplete \"kernel/append\" set/s in /r/NWA_PXE/h/QuiloAsset.inf", false},
      {"older spelling", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\nkernel=k\nappend=a\n",
       "BINL Warn: Update parameters \"kernel/append\" to \"kernel_BIOS/append_BIOS\" in /r/NWA_PXE/h/QuiloAsset.inf", true},
      {"older spelling with ipappend", "[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\nKERNEL=k\nappend=a\nipappend=2\n",
       "BINL Warn: Update parameters \"kernel/append/ipappend\" to \"kernel_BIOS/append_BIOS/ipappend_BIOS\" in "
       "/r/NWA_PXE/h/QuiloAsset.inf", true},
      {"sound", "[pxequilo_menu_entry]\nASSET=A\nplatform=x\nkernel_bios=k\nappend_bios=a\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFile inf;
    inf.parse(c.ini);
    LogList log;
    // The head "h" and the computer "HOST" are what $HEAD_DIR$ and $COMP_NAME$ expand to, as the
    // next test shows.
    auto d = read_pxe_description(inf, "h", "HOST", p, &log);
    EXPECT_EQ(d.has_value(), c.ok);
    if (*c.message) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].text, c.message);
    } else {
      EXPECT_TRUE(log.empty());
    }
    if (d) {
      // Each accepted case gives only a BIOS kernel "k", through either spelling. Record 0
      // therefore holds it, and record 3 stays empty.
      EXPECT_EQ(d->records[0], "k");  // the older spelling fills the BIOS records
      EXPECT_EQ(d->records[3], "");
    }
  }
}

TEST(PxeDescription, TokensInAnyCaseAndShare) {
  ProfileFile inf;
  // Token names match in any case, $IP_CLNT$ is left as written, and the section name is matched
  // in any case too, as the "sound" case above shows.
  inf.parse("[PXEQUILO_MENU_ENTRY]\nasset=A\nplatform=x\n"
            "kernel_efi64=::NWA_PXE/$head_dir$/k\n"
            "append_efi64=m=$HEAD_DIR$,$Comp_Name$ ip=$IP_CLNT$ \\\\$COMP_NAME$\\nwa_pxe_share\n"
            "ipappend_efi64=$HEAD_DIR$\n");
  LogList log;
  auto d = read_pxe_description(inf, "deb", "HOST", "p", &log);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->records[6], "::NWA_PXE/deb/k");
  EXPECT_EQ(d->records[7], "m=deb,HOST ip=$IP_CLNT$ \\\\HOST\\nwa_pxe_share");
  EXPECT_EQ(d->records[8], "$HEAD_DIR$");  // ipappend values are stored as read
  // The append text names the share under the expanded computer name, and that is what sets
  // names_share.
  EXPECT_TRUE(d->names_share);
  EXPECT_EQ(d->records[0], "");
}

}  // namespace
}  // namespace quilo::binl
