// Every validator kind with its messages, and the boot-file syntax.
#include <gtest/gtest.h>

#include "records/dhcp_validators.h"

namespace quilo::dhcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case pairs the text a user types with the bytes validate_option returns: the code, one
// length byte, then the payload. For example, "23|64" gives {23, 1, 64}.
TEST(ValidateOption, Encodings) {
  // Several cases sit on an edge that the Messages test crosses from the other side: "26|68" is
  // accepted where "26|67" is refused. 65535 and 4294967295 are the largest values that fit in the
  // 2 and 4 payload bytes of codes 13 and 24.
  struct Case {
    // The decimal code comes first, then '|', then a payload whose form depends on the code: hex
    // after 0x, dotted addresses, decimal numbers or plain text.
    const char* text;
    Bytes want;
  } cases[] = {
      {"23|64", {23, 1, 64}},
      {"121|10.27.129.0,255.255.255.0,192.168.20.1", {121, 8, 24, 10, 27, 129, 192, 168, 20, 1}},
      {"43|0x0102", {43, 2, 1, 2}},
      {"200|hello", {200, 5, 'h', 'e', 'l', 'l', 'o'}},
      {"200|0xA0b1", {200, 2, 0xA0, 0xB1}},
      {"0|", {0, 0, 0xFF, 0xFF}},
      {"2|-3600", {2, 4, 0xFF, 0xFF, 0xF1, 0xF0}},
      {"2|43200", {2, 4, 0, 0, 0xA8, 0xC0}},
      {"4|10.0.0.1,10.0.0.2", {4, 8, 10, 0, 0, 1, 10, 0, 0, 2}},
      {"68|", {68, 0}},
      {"28|192.168.20.255", {28, 4, 192, 168, 20, 255}},
      {"33|10.0.0.0,10.0.0.1", {33, 8, 10, 0, 0, 0, 10, 0, 0, 1}},
      {"13|65535", {13, 2, 0xFF, 0xFF}},
      {"26|68", {26, 2, 0, 68}},
      {"24|4294967295", {24, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"19|1", {19, 1, 1}},
      {"46|8", {46, 1, 8}},
      {"25|68,1500", {25, 4, 0, 68, 0x05, 0xDC}},
      {"117|0,6,41", {117, 6, 0, 0, 0, 6, 0, 41}},
      {"66|tftp.lab", {66, 8, 't', 'f', 't', 'p', '.', 'l', 'a', 'b'}},
      {"249|10.0.0.0,255.0.0.0,10.0.0.1", {249, 6, 8, 10, 10, 0, 0, 1}},
      {"67|pxelinux.0", {67, 0}},
  };
  for (const auto& c : cases) {
    // One test body covers every encoding, so the trace names the text of the case that failed.
    SCOPED_TRACE(c.text);
    auto v = validate_option(c.text);
    // ASSERT ends this case before an empty value would be dereferenced, and the stream shows the
    // validator's reason.
    ASSERT_TRUE(v) << v.message;
    EXPECT_EQ(*v.value, c.want);
  }
}

// The comparison is exact to the character, so any change of wording in the validators breaks this
// test. Text with no decimal code, or with a code above 255, gets the generic message.
TEST(ValidateOption, Messages) {
  const std::string generic =
      "Format Error\nA DHCP Option must begin with its decimal code (0-255) immediately \n"
      "followed by the separator | and the option payload (w/o Length\nbyte). Option format "
      "depends on option's code.\ni.e.\t9|192.168.20.20\t9|192.168.20.20,192.168.20.25,...\n"
      "\t23|10\t\t18|/dhcp/moreoptions\n\t117|0,6,...\t99|0x1234567890abcdefABCDEF...\n\tetc.";
  // 64 addresses of 4 bytes make a 256-byte payload, one more than a single length byte can state.
  // So a list that parses cleanly is still refused with the invalid-address message.
  std::string many = "9|";
  for (int i = 0; i < 64; ++i) many += (i ? ",10.0.0." : "10.0.0.") + std::to_string(i + 1);
  struct Case {
    // Codes 50, 53, 80, 1, 52 and 82 get an Option Error whatever their payload. The others fail
    // on payload syntax or range: "23|255" breaks 1 < X < 255, and "43|0x012" has an odd number of
    // hex digits.
    std::string text, message;
  } cases[] = {
      {"hello", generic},
      {"300|x", generic},
      {"26|67", "26-Format Error\nInterface MTU option should look like:\n26|X\t68 <= X <= 65535"},
      {"46|3", "46-Format Error\nNetBIOS over TCP/IP Node Type option should look like:\n46|X\tX is 1,2,4 or 8"},
      {"19|2", "19-Format Error\nIP Forwarding Enable/Disable option should look like:\n19|X\tX is 1 or 0"},
      {"23|255", "23-Format Error\nDefault IP Time-to-live option should look like:\n23|X\t1 < X < 255"},
      {"2|50000", "2-Format Error\nTime Offset option should look like:\n2|X\t-39600 <= X <= 43200"},
      {"43|0x012", "43-Format Error\nVendor-specific information option should look like:\n43|0x010203abcdef ..."},
      {"88|zz", "88-Format Error\nMulticast Service Controller Domain Name \nlist option should look like:\n88|0x010203abcdef ..."},
      {"123|0x0102", "123-Format Error\nCoordinate LCI option too short\nOption payload min length=16"},
      {"123|12", "123-Format Error\nCoordinate LCI option should look like:\n123|0x010203abcdef ...\nOption payload min length=16"},
      {"200|0xzz", "136-248 Format Error\nCustom option HEX input should look like:\n136|0x010203abcdef ..."},
      {"130|", "128-135 Format Error\nPXE options only support HEX or uninterpreted ASCII input\nSee examples:\n128|text\t1 < text Length < 255\n128|0x010203abcdef ..."},
      {"50|1.2.3.4", "50-Option Error\nRequested IP Address is a client-only option"},
      {"53|1", "53-Option Error\nDHCP Message Type is a server-handled option"},
      {"80|", "80-Option Error\nRapid Commit is a server-handled/not implemented option"},
      {"1|255.0.0.0", "1-Option Error\nSubnet Mask option should be defined above on its own field"},
      {"52|1", "52-Option Error\nOption Overload is not implemented"},
      {"82|x", "82-Option Error\nRelay Agent Information is a relay-handled option"},
      {"0|x", "0-Format Error\nPad option should look like:\n0|"},
      {"9|10.0.0", "9-Format Error\nLPR Server option should look like:\n9|192.168.20.20  or  9|192.168.20.20,192.168.20.25 ..."},
      {"9|10.0.0.256", "9-Format Error\nLPR Server option invalid IP address/es\nSee example:\n9|192.168.20.20  or  9|192.168.20.20,192.168.20.25 ..."},
      {"9|0.0.0.0", "9-Format Error\nLPR Server option invalid IP address/es\nSee example:\n9|192.168.20.20  or  9|192.168.20.20,192.168.20.25 ..."},
      {many, "9-Format Error\nLPR Server option invalid IP address/es\nSee example:\n9|192.168.20.20  or  9|192.168.20.20,192.168.20.25 ..."},
      {"28|1.2.3.4,1.2.3.5", "28-Format Error\nBroadcast Address option should look like:\n28|192.168.20.255"},
      {"68|x", "68-Format Error\nMobile IP Home Agent option should look like:\n68|  or  68|192.168.20.20  or  68|192.168.20.20,192.168.20.25 ..."},
      {"21|1.2.3.4", "21-Format Error\nPolicy Filter option should look like:\n21|192.168.20.20,255.255.255.0, ..."},
      {"12|", "12-Format Error\nHost Name option invalid\nSee example:\n12|text\t1 < text Length < 255"},
      {"100|", "100-Format Error\nTimezone option for DHCPv4 invalid\nSee example:\n100|text\t1 < text Length < 255"},
      {"252|", "252-Format Error\nProxy Autodiscovery invalid\nSee example:\n252|text\t1 < text Length < 255"},
      {"25|67", "25-Format Error\nPath MTU Plateau Table option invalid parameter/es\nSee example:\n25|X1,X2, ...\t68 <= Xn <= 65535"},
      {"25|a", "25-Format Error\nPath MTU Plateau Table option should look like:\n25|X1,X2, ...\t68 <= Xn <= 65535"},
      {"117|255", "117-Format Error\nName Service Search option invalid parameter/es\nSee example:\n117|0,6,41, ...  (ordered list of DHCP name options)"},
      {"121|10.0.0.0,255.0.0.0", "121-Format Error\nClassless Route option should look like:\n121|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ..."},
      {"249|10.0.0.0,255.0.0.0,0.0.0.0", "249-Format Error\nClassless Route option (MS) invalid IP address/es\nSee example:\n249|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = validate_option(c.text);
    // EXPECT rather than ASSERT lets every case report. The message is still compared when the
    // validator wrongly accepts the text.
    EXPECT_FALSE(v);
    EXPECT_EQ(v.message, c.message);
  }
}

// A name with no architecture prefix is the default. It fills every slot with code 0, length 11
// for the ten-character name, and the inherited flag set.
TEST(ValidateBootFile, Tables) {
  auto v = validate_boot_file("pxelinux.0");
  ASSERT_TRUE(v);
  for (int s = 0; s < kArchSlots; ++s) {
    SCOPED_TRACE(s);
    EXPECT_STREQ((*v.value)[s].name, "pxelinux.0");
    EXPECT_EQ((*v.value)[s].code, 0);
    EXPECT_EQ((*v.value)[s].length, 11);
    // Adding 0 promotes the field to an integer, so the comparison and any failure printout are
    // numeric.
    EXPECT_EQ((*v.value)[s].inherited + 0, 1u);
  }
  // When every name carries a prefix there is no default. Slot 9 stays undeclared, and slot 7
  // holds its own name rather than an inherited one.
  v = validate_boot_file("0?pxelinux.0|7?efi\\syslinux.efi");
  ASSERT_TRUE(v);
  EXPECT_STREQ((*v.value)[0].name, "pxelinux.0");
  EXPECT_STREQ((*v.value)[7].name, "efi\\syslinux.efi");
  EXPECT_EQ((*v.value)[9].declared + 0, 0u);
  EXPECT_EQ((*v.value)[7].inherited + 0, 0u);
  // A default followed by "0?x.0" lets the explicit slot 0 win while other slots, such as 5, keep
  // the default. An override written after the default still takes effect.
  v = validate_boot_file("pxelinux.0|0?x.0");
  ASSERT_TRUE(v);
  EXPECT_STREQ((*v.value)[0].name, "x.0");
  EXPECT_STREQ((*v.value)[5].name, "pxelinux.0");
  // The "0i" prefix declares slot 10 alone, so kArchSlots is above 10 and every other slot stays
  // undeclared.
  v = validate_boot_file("0i?undionly.kpxe");
  ASSERT_TRUE(v);
  for (int s = 0; s < kArchSlots; ++s) EXPECT_EQ((*v.value)[s].declared + 0, s == 10 ? 1u : 0u);
  // For the same name, the option-67 table holds code 67 and length 10, where the boot-file table
  // holds code 0 and length 11. The cross checks in the next test report such a pair as not
  // matching.
  auto t67 = validate_option67("67|pxelinux.0");
  ASSERT_TRUE(t67);
  EXPECT_EQ((*t67.value)[3].code, 67);
  EXPECT_EQ((*t67.value)[3].length, 10);
  // The "6?" prefix places the entry in slot 6, marked with code 252.
  auto t252 = validate_option252("252|6?\\BM\\MICROSOFT\\EFI32\\bcd");
  ASSERT_TRUE(t252);
  EXPECT_EQ((*t252.value)[6].code, 252);
}

// Two unprefixed names, a space and a doubled backslash each break the syntax. Two entries for one
// architecture are reported as a collision instead.
TEST(ValidateBootFile, Messages) {
  const std::string bf_format =
      "Error: Boot File wrong format:\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>\nIf arch_0 is not present Bootfile_0 is considered default. i.e.:\nBootfile\n0?Bootfile\npxequilo.0|6?\\EFI\\x86\\bootmgfw.efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture Type definitions\nBootfile_X length < 128\nTotal length < 512";
  const std::string bf_collision = "Error: Boot File parameter collision.\nSame architecture was declared more than once\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";
  const std::string bf_long = "67-Format Error\nPlease verify Bootfile_X length < 128\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"a|b", bf_format},
      {"0?a|0?b", bf_collision},
      {"a b", bf_format},
      {"dir\\\\x", bf_format},
      {"0?" + std::string(127, 'x'), bf_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = validate_boot_file(c.text);
    EXPECT_FALSE(v);
    EXPECT_EQ(v.message, c.message);
  }
  // 126 characters pass and 127 fail, so 126 is the longest name accepted under the stated "length
  // < 128".
  EXPECT_TRUE(validate_boot_file("0?" + std::string(126, 'x')));

  // The cross check runs in both directions. Option 67 checked against a boot-file table, and the
  // boot file checked against an option-67 table, both built from one name, are reported as
  // inconsistent with different messages.
  auto boot = *validate_boot_file("pxelinux.0").value;
  auto r = validate_option67("67|pxelinux.0", &boot);
  EXPECT_EQ(r.message, "67-Consistency Error\nDHCP Option 67 and Boot File parsed settings\ndo not match");
  auto t67 = *validate_option67("67|pxelinux.0").value;
  EXPECT_EQ(validate_boot_file("pxelinux.0", &t67).message,
            "Error: Boot File and DHCP Option 67 inconsistency\nParsed settings differ");
  // Only the first 50 characters are compared: the fixed heading and the start of the syntax line.
  // The rest of this message is not pinned.
  EXPECT_EQ(validate_option67("67|a|b").message.substr(0, 50),
            std::string("67-Format Error\nBootfile name option wrong format.\n67|").substr(0, 50));
  EXPECT_EQ(validate_option67("67|0?a|0?b").message,
            "67-Format Error\nBootfile name option parameter collision.\nSame architecture was declared more than once\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>");
  EXPECT_EQ(validate_option67("67|" + std::string(128, 'y')).message,
            "67-Format Error\nPlease verify Bootfile_X length < 128\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>");
  // Only the 42-character heading plus the first character of the line after it is compared.
  EXPECT_EQ(validate_option252("252|a:b").message.substr(0, 42), "Error: BINL Option 252 Overwrite format:\n2");
  EXPECT_EQ(validate_option252("252|6?a|6?b").message,
            "Error: BINL Option 252 Overwrite collision.\nSame architecture was declared more than once\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>");
  // Option 252 applies to its BCD names the same under-128 length rule that the boot file uses.
  EXPECT_EQ(validate_option252("252|" + std::string(128, 'z')).message,
            "Error: BINL Option 252 Overwrite format:\nPlease verify BCD_X length < 128\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>");
}

TEST(ValidateFields, MaskListsAddressesMacs) {
  // The prefix form "/24" and the dotted form give the same stored mask value.
  auto m = validate_mask("/24");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m.value, *parse_dotted("255.255.255.0"));
  EXPECT_EQ(*validate_mask("255.255.252.0").value, *parse_dotted("255.255.252.0"));
  struct Case {
    std::string text, message;
  } masks[] = {
      {"/32", "1-Format Error\nSubnet Mask option is invalid\nSee example:\n/24"},
      {"/0", "1-Format Error\nSubnet Mask option is invalid\nSee example:\n/24"},
      {"255.0.255.0", "1-Format Error\nSubnet Mask option is invalid\nIncorrect bit pattern"},
      {"0.0.0.0", "1-Format Error\nSubnet Mask option is invalid\nSee example:\n255.255.255.0"},
      {"255.255.255.256", "1-Format Error\nSubnet Mask option is invalid\nSee example:\n255.255.255.0"},
      {"mask", "1-Format Error\nDHCP requires a valid Subnet Mask like:\n255.255.255.0 or /24"},
  };
  for (const auto& c : masks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_mask(c.text).message, c.message);
  }
  // A router list encodes as code 3, length 8 and both addresses, the same layout validate_option
  // produces.
  EXPECT_EQ(*validate_address_list(3, "10.0.0.1,10.0.0.2").value, (Bytes{3, 8, 10, 0, 0, 1, 10, 0, 0, 2}));
  EXPECT_EQ(validate_address_list(3, "10.0.0.1,").message,
            "3-Format Error\nRouter option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...");
  EXPECT_EQ(validate_address_list(3, "255.255.255.255").message,
            "3-Format Error\nRouter option invalid IP address/es\nSee example:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...");
  EXPECT_EQ(validate_address_list(6, "x").message,
            "6-Format Error\nDomain Name Server option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...");
  EXPECT_EQ(validate_address_list(6, "0.0.0.0").message,
            "6-Format Error\nDomain Name Server option invalid IP address/es\nSee example:\n192.168.20.30  or  192.168.20.30,192.168.20.33, ...");
  EXPECT_EQ(validate_address("1.2.3").message, "Format Error\nRequired a valid IP address like:\n192.168.20.20");
  EXPECT_EQ(validate_address("0.0.0.0").message, "Format Error\nInvalid IP address\nSee example:\n192.168.20.20");

  // An explicit mask keeps its zero bytes. With no mask part every byte is 0xFF, so one exact MAC
  // matches. An all-zero mask is refused because it would match any MAC.
  auto f = validate_mac_filter("01:02:03:00:00:00|FF:FF:FF:00:00:00");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value->mask[3], 0);
  EXPECT_EQ(validate_mac_filter("01:02:03:04:05:06").value->mask[5], 0xFF);
  EXPECT_EQ(validate_mac_filter("01:02:03:04:05:06|00:00:00:00:00:00").message,
            "Format Error\nMASK=00:00:00:00:00:00\nmatches all possible MACs");
  EXPECT_EQ(validate_mac_filter("01:02:03:04:05").message,
            "Format Error\nMAC Filter entries should look like:\nMAC[|MASK]\n01:02:03:AB:BC:DE[|FF:FF:FF:FF:FF:00] ");
  // Lowercase hex is accepted. A static lease needs both a MAC and a nonzero address.
  auto s = validate_static_lease("01:02:03:ab:bc:de|192.168.20.5");
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value->mac[3], 0xAB);
  EXPECT_EQ(s.value->address, *parse_dotted("192.168.20.5"));
  EXPECT_EQ(validate_static_lease("01:02:03:ab:bc:de").message,
            "Format Error\nMAC Static Lease entries should look like:\n01:02:03:ab:bc:de|192.168.20.5 ");
  EXPECT_EQ(validate_static_lease("01:02:03:ab:bc:de|0.0.0.0").message,
            "Format Error\nMAC Static Lease entry has an invalid IP");
}

}  // namespace
}  // namespace quilo::dhcp
