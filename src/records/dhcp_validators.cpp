/*
 * Checks the texts of the DHCP settings and turns them into their wire forms. validate_option
 * reads the decimal code before the '|' and dispatches through a 256-entry table to one check per
 * kind of option. Each check matches a regular expression, parses the payload, and returns either
 * the encoded code-length-data bytes or a message for the user. The boot-file, option 67 and
 * option 252 validators share parse_boot_tokens, which fills a 14-slot BootFileTable of
 * per-architecture names, with a default name inherited by every slot not named. Mask, address
 * list, single address, MAC filter and static lease validators serve the record's own fields.
 */
#include "records/dhcp_validators.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/regex.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

#define IP "\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}"
const char* const kPrefixPattern = "^\\d{1,3}\\|";
const char* const kAddrListPattern = "^\\d{1,3}\\|" IP "(," IP ")*";
const char* const kOneAddrPattern = "^\\d{1,3}\\|" IP;
const char* const kPairsPattern = "^\\d{1,3}\\|" IP "," IP "(," IP "," IP ")*";
const char* const kTriplesPattern = "^\\d{1,3}\\|" IP "," IP "," IP "(," IP "," IP "," IP ")*";
const char* const kTimeOffsetPattern = "^\\d{1,3}\\|(-*)\\d{1,10}";
const char* const kByteValuePattern = "^\\d{1,3}\\|\\d{1,3}";
const char* const k16Pattern = "^\\d{1,3}\\|\\d{1,5}";
const char* const k32Pattern = "^\\d{1,3}\\|\\d{1,10}";
const char* const k16ListPattern = "^\\d{1,3}\\|\\d{1,5}(,\\d{1,5})*";
const char* const kCodeListPattern = "^\\d{1,3}\\|\\d{1,3}(,\\d{1,3})*";
const char* const kHexPattern = "^\\d{1,3}\\|0x([\\da-fA-F][\\da-fA-F]){1,255}";
const char* const kHexStartPattern = "^\\d{1,3}\\|0x";
const char* const kMaskDottedPattern = "^" IP;
const char* const kMaskSlashPattern = "^/\\d{1,2}";
const char* const kListPattern = "^" IP "(," IP ")*";
const char* const kAddressPattern = "^" IP;
const char* const kMacFilterPattern =
    "^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}(\\|([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}){0,1}";
const char* const kStaticLeasePattern = "^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\\|" IP;

// A boot-file name excludes every separator used in the boot-file syntax, plus quotes, wildcards
// and spaces. A path is names joined by '\' or '/', optionally led by one of them.
#define BF_NAME "[^,<>;\"\\\\/\\|\\*\\? ]+"
#define BF_PATH "[\\\\/]{0,1}" BF_NAME "([\\\\/]" BF_NAME ")*"
// An architecture tag is one digit (slots 0 to 9) or 0i, 6i, 7i or 9i (slots 10 to 13), followed
// by '?'.
#define BF_ARCH "(\\d|0i|6i|7i|9i)\\?"
const char* const kBootFilePattern =
    "^(" BF_ARCH "){0,1}" BF_PATH "(\\|" BF_ARCH BF_PATH ")*$";
const char* const kOption67Pattern =
    "^\\d{1,3}\\|(" BF_ARCH "){0,1}" BF_PATH "(\\|" BF_ARCH BF_PATH ")*$";
// BCD names also exclude ':', which boot-file names allow.
#define BCD_NAME "[^,<>:;\"\\\\/\\|\\*\\? ]+"
#define BCD_PATH "[\\\\/]{0,1}" BCD_NAME "([\\\\/]" BCD_NAME ")*"
const char* const kOption252Pattern =
    "^252\\|(" BF_ARCH "){0,1}" BCD_PATH "(\\|" BF_ARCH BCD_PATH ")*$";

// The fallback message for an unparsable head, a code above 255, a code without a check, or a code
// outside every range.
const char* const kGenericOptionMessage =
    "Format Error\nA DHCP Option must begin with its decimal code (0-255) immediately \n"
    "followed by the separator | and the option payload (w/o Length\nbyte). Option format "
    "depends on option's code.\ni.e.\t9|192.168.20.20\t9|192.168.20.20,192.168.20.25,...\n"
    "\t23|10\t\t18|/dhcp/moreoptions\n\t117|0,6,...\t99|0x1234567890abcdefABCDEF...\n\tetc.";

// fail leaves the value empty and carries the message; ok sets the value and leaves the message
// empty.
template <class T>
Validated<T> fail(std::string m) {
  Validated<T> v;
  v.message = std::move(m);
  return v;
}
template <class T>
Validated<T> ok(T value) {
  Validated<T> v;
  v.value = std::move(value);
  return v;
}

using Bytes = std::vector<uint8_t>;

// Decimal digits only (the patterns guarantee the form); saturates instead of overflowing.
uint64_t decimal(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The cap lies above 2^32, so a 10-digit value such as 9999999999 keeps its size and fails a
    // 32-bit range check, while an endlessly long digit string cannot wrap around.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;
  }
  return v;
}

bool usable_address(std::string_view text, uint32_t* out) {
  auto a = parse_dotted(text);
  if (!a || *a == 0 || *a == 0xFFFFFFFFu) return false;
  *out = *a;
  return true;
}

void put_addr(Bytes& b, uint32_t a) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
  b.insert(b.end(), p, p + 4);
}

// Builds the option as code, length, data. The length byte is data.size() truncated to 8 bits, so
// callers keep data at 255 bytes or fewer.
Bytes encoded(int code, const Bytes& data) {
  Bytes b(2 + data.size());
  b[0] = static_cast<uint8_t>(code);
  b[1] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(b.data() + 2, data.data(), data.size());
  return b;
}

std::string cs(int code) { return std::to_string(code); }

// The codes whose payload is a list of addresses; each code's name is used in its error messages.
const std::map<int, const char*>& address_names() {
  static const std::map<int, const char*> m = {
      {4, "Time Server"}, {5, "Name Server"}, {7, "Log Server"}, {8, "Cookie Server"},
      {9, "LPR Server"}, {10, "Impress Server"}, {11, "Resource Location Server"},
      {16, "Swap Server"}, {21, "Policy Filter"}, {28, "Broadcast Address"},
      {32, "Router Solicitation Address"}, {33, "Static Route"},
      {41, "Network Information Server"}, {42, "Network Time Protocol Server"},
      {44, "NetBIOS over TCP/IP Name Server"},
      {45, "NetBIOS over TCP/IP Datagram Distribution Server"},
      {48, "X Window System Font Server"}, {49, "X Window System Display Manager"},
      {65, "Network Information Service+ Servers"}, {68, "Mobile IP Home Agent"},
      {69, "Simple Mail Transport Protocol (SMTP) Server"},
      {70, "Post Office Protocol (POP3) Server"},
      {71, "Network News Transport Protocol (NNTP) Server"},
      {72, "Default World Wide Web (WWW) Server"}, {73, "Default Finger Server"},
      {74, "Default Internet Relay Chat (IRC) Server"}, {75, "StreetTalk Server"},
      {76, "StreetTalk Directory Assistance (STDA) Server"}, {85, "NDS Servers"},
      {89, "BCMCS Control Server Domain Name List"}};
  return m;
}

// Codes 100, 101 and 252 have empty names because text_option gives them their own messages.
const std::map<int, const char*>& text_names() {
  static const std::map<int, const char*> m = {
      {12, "Host Name"}, {14, "Host Name"}, {17, "Root Path"}, {18, "Extensions Path"},
      {40, "Network Information Service Domain"}, {47, "NetBIOS over TCP/IP Scope"},
      {60, "Vendor class identifier"}, {62, "NetWare/IP Domain Name"},
      {64, "NetWare/IP Domain Name"}, {66, "TFTP server name"}, {86, "NDS Tree Name"},
      {87, "NDS Context"}, {98, "User Authentication Protocol"}, {100, ""}, {101, ""},
      {252, ""}};
  return m;
}

struct NumericKind {
  const char* name;
  const char* range;
  const char* pattern;
  // How many big-endian bytes the value takes in the option.
  int bytes;  // 1, 2 or 4
  int64_t lo, hi;
};
// lo and hi are the accepted range. For 23, "1 < X < 255" becomes 2 to 254. For 46, the range 1 to
// 8 is narrowed to 1, 2, 4 or 8 in numeric_option.
const std::map<int, NumericKind>& numeric_kinds() {
  static const std::map<int, NumericKind> m = {
      {13, {"Boot File Size", "0 <= X <= 65535", k16Pattern, 2, 0, 65535}},
      {22, {"Maximum Datagram Reassembly Size", "0 <= X <= 65535", k16Pattern, 2, 0, 65535}},
      {23, {"Default IP Time-to-live", "1 < X < 255", kByteValuePattern, 1, 2, 254}},
      {24, {"Path MTU Aging Timeout", "0 <= X <= 4294967295", k32Pattern, 4, 0, 4294967295LL}},
      {26, {"Interface MTU", "68 <= X <= 65535", k16Pattern, 2, 68, 65535}},
      {35, {"ARP Cache Timeout Option", "0 <= x <= 4294967295", k32Pattern, 4, 0, 4294967295LL}},
      {37, {"TCP Default TTL", "1 <= x <= 255", kByteValuePattern, 1, 1, 255}},
      {38, {"TCP Keepalive Interval Option", "0 <= x <= 4294967295", k32Pattern, 4, 0,
            4294967295LL}},
      {46, {"NetBIOS over TCP/IP Node Type", "X is 1,2,4 or 8", kByteValuePattern, 1, 1, 8}},
      {19, {"IP Forwarding Enable/Disable", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {20, {"Non-Local Source Routing Enable/Disable", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {27, {"All Subnets are Local", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {29, {"Perform Mask Discovery", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {30, {"Mask Supplier", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {31, {"Perform Router Discovery", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {34, {"Trailer Encapsulation", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {36, {"Ethernet Encapsulation", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {39, {"TCP Keepalive Garbage", "X is 1 or 0", kByteValuePattern, 1, 0, 1}},
      {116, {"Auto-Configure", "X is 1 or 0", kByteValuePattern, 1, 0, 1}}};
  return m;
}

// Codes 88 and 123 have empty names because hex_option writes their messages itself.
const std::map<int, const char*>& hex_names() {
  static const std::map<int, const char*> m = {
      {43, "Vendor-specific information"}, {63, "NetWare/IP Information"},
      {78, "SLP Directory Agent"}, {79, "SLP Service Scope"}, {83, "iSNS"}, {88, ""},
      {99, "DHCP Civic Location"}, {119, "Domain Search"}, {120, "SIP Server DHCP"},
      {122, "CableLabs Client Configuration"}, {123, ""}};
  return m;
}

struct HexTextRange {
  int lo, hi;
  const char* label;
  const char* kind;
};
// Ranges of codes that take either hex or raw text. label and kind name the range in the messages,
// and every code of a range shows its lowest code in the examples.
const HexTextRange kHexTextRanges[] = {
    {84, 84, "84", "Unassigned"},       {95, 96, "95-96", "Unassigned"},
    {102, 115, "102-115", "Unassigned"}, {126, 127, "126-127", "Unassigned"},
    {128, 135, "128-135", "PXE"},        {136, 248, "136-248", "Custom"},
    {250, 251, "250-251", "Custom"},     {253, 254, "253-254", "Custom"}};

// Options a user may not set, and why.
enum class Refused { kClientOnly, kServerHandled, kServerNotImplemented, kOwnMessage };
// Each refused code gets the message that matches why it is refused.
struct RefusedOption {
  int code;
  Refused why;
  const char* text;  // the option's name, or the whole message for kOwnMessage
};
const RefusedOption kRefusedOptions[] = {
    {50, Refused::kClientOnly, "Requested IP Address"},
    {55, Refused::kClientOnly, "Parameter Request List"},
    {57, Refused::kClientOnly, "Maximum DHCP Message Size"},
    {61, Refused::kClientOnly, "Client-identifier"},
    {77, Refused::kClientOnly, "User Class"},
    {81, Refused::kClientOnly, "DHCP Client FQDN"},
    {93, Refused::kClientOnly, "Client System Architecture Type"},
    {94, Refused::kClientOnly, "Client Network Interface Identifier"},
    {97, Refused::kClientOnly, "Client Machine Identifier"},
    {118, Refused::kClientOnly, "Subnet Selection"},
    {124, Refused::kClientOnly, "V-I Vendor Class"},
    {125, Refused::kClientOnly, "V-I Vendor-specific Information"},
    {51, Refused::kServerHandled, "IP Address Lease Time"},
    {53, Refused::kServerHandled, "DHCP Message Type"},
    {54, Refused::kServerHandled, "Server Identifier"},
    {56, Refused::kServerHandled, "Message"},
    {58, Refused::kServerHandled, "Renewal (T1) Time Value"},
    {59, Refused::kServerHandled, "Rebinding (T2) Time Value"},
    {255, Refused::kServerHandled, "END"},
    {80, Refused::kServerNotImplemented, "Rapid Commit"},
    {91, Refused::kServerNotImplemented, "Client-last-transaction-time"},
    {92, Refused::kServerNotImplemented, "Associated-ip"},
    {1, Refused::kOwnMessage, "1-Option Error\nSubnet Mask option should be defined above on its own field"},
    {3, Refused::kOwnMessage, "3-Option Error\nRouter Option should be defined above on its own field"},
    {6, Refused::kOwnMessage, "6-Option Error\nDomain Name Server Option should be defined above on its own field"},
    {15, Refused::kOwnMessage, "15-Option Error\nDomain Name option should be defined above on its own field"},
    {52, Refused::kOwnMessage, "52-Option Error\nOption Overload is not implemented"},
    {82, Refused::kOwnMessage, "82-Option Error\nRelay Agent Information is a relay-handled option"},
    {90, Refused::kOwnMessage, "90-Option Error\nAuthentication Option is not implemented"}};

// Hex digits after "0x" to bytes (the regular expression has checked the form).
Bytes hex_bytes(std::string_view hex) {
  Bytes b;
  // Reads two digits at a time. The patterns allow only an even count of 2 to 510 digits, so the
  // result is 1 to 255 bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)));
  return b;
}

Validated<Bytes> address_option(int code, std::string_view text, std::string_view payload) {
  const char* name = address_names().at(code);
  std::string example;
  const char* pattern = kAddrListPattern;
  // Codes 16, 28 and 32 take exactly one address; 21 and 33 take a whole number of pairs.
  if (code == 16 || code == 28 || code == 32) {
    pattern = kOneAddrPattern;
    example = code == 28 ? "28|192.168.20.255" : cs(code) + "|192.168.20.20";
  } else if (code == 21 || code == 33) {
    pattern = kPairsPattern;
    example = code == 21 ? "21|192.168.20.20,255.255.255.0, ..." : "33|192.168.20.20,10.0.0.1, ...";
  } else if (code == 68) {
    example = "68|  or  68|192.168.20.20  or  68|192.168.20.20,192.168.20.25 ...";
  } else {
    example = cs(code) + "|192.168.20.20  or  " + cs(code) + "|192.168.20.20,192.168.20.25 ...";
  }
  // Only code 68 may be empty; it is sent as code 68 with length 0.
  if (code == 68 && payload.empty()) return ok(encoded(68, {}));
  if (!regex_match_full(pattern, text))
    return fail<Bytes>(cs(code) + "-Format Error\n" + name + " option should look like:\n" + example);
  std::string bad = cs(code) + "-Format Error\n" + name + " option invalid IP address/es\nSee example:\n" + example;
  Bytes data;
  for (auto part : split(payload, ',')) {
    uint32_t a;
    if (!usable_address(part, &a)) return fail<Bytes>(bad);
    put_addr(data, a);
  }
  // At most 63 addresses fit, since 63 × 4 = 252 and 64 × 4 = 256.
  if (data.size() > 255) return fail<Bytes>(bad);
  return ok(encoded(code, data));
}

// Counts the set bits anywhere in the mask, not only the leading ones.
int mask_width(uint32_t mask_network) {
  uint32_t m = ntohl(mask_network);
  int n = 0;
  for (int i = 0; i < 32; ++i)
    if (m & (1u << i)) ++n;
  return n;
}

Validated<Bytes> route_option(int code, std::string_view text, std::string_view payload) {
  std::string pat, bad;
  if (code == 121) {
    pat = "121-Format Error\nClassless Route option should look like:\n121|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ...";
    bad = "121-Format Error\nClassless Route option invalid IP address/es\nSee example:\n121|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ...";
  } else {
    pat = "249-Format Error\nClassless Route option (MS) should look like:\n249|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ...";
    bad = "249-Format Error\nClassless Route option (MS) invalid IP address/es\nSee example:\n249|<-subnet1->,<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ...";
  }
  if (!regex_match_full(kTriplesPattern, text)) return fail<Bytes>(pat);
  auto parts = split(payload, ',');
  Bytes data;
  // The pattern guarantees whole triples of subnet, mask and router.
  for (size_t i = 0; i + 2 < parts.size(); i += 3) {
    uint32_t subnet, mask, router;
    if (!usable_address(parts[i], &subnet) || !usable_address(parts[i + 1], &mask) ||
        !usable_address(parts[i + 2], &router))
      return fail<Bytes>(bad);
    int width = mask_width(mask);
    data.push_back(static_cast<uint8_t>(width));
    int significant = (width + 7) / 8;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&subnet);
    data.insert(data.end(), s, s + significant);
    put_addr(data, router);
  }
  if (data.size() > 255) return fail<Bytes>(bad);
  return ok(encoded(code, data));
}

// The checks of validate_option, one per kind of option: each gets the code, the whole text
// and the payload after the '|'.
using OptionCheck = Validated<Bytes> (*)(int code, std::string_view text, std::string_view payload);

// Reached only through codes from kRefusedOptions, so the generic fallback at the end is not met
// through the table.
Validated<Bytes> refused_option(int code, std::string_view, std::string_view) {
  for (const auto& r : kRefusedOptions) {
    if (r.code != code) continue;
    switch (r.why) {
      case Refused::kClientOnly:
        return fail<Bytes>(cs(code) + "-Option Error\n" + r.text + " is a client-only option");
      case Refused::kServerHandled:
        return fail<Bytes>(cs(code) + "-Option Error\n" + r.text + " is a server-handled option");
      case Refused::kServerNotImplemented:
        return fail<Bytes>(cs(code) + "-Option Error\n" + r.text +
                           " is a server-handled/not implemented option");
      case Refused::kOwnMessage:
        return fail<Bytes>(r.text);
    }
  }
  return fail<Bytes>(kGenericOptionMessage);
}

Validated<Bytes> pad_option(int, std::string_view, std::string_view payload) {
  if (!payload.empty()) return fail<Bytes>("0-Format Error\nPad option should look like:\n0|");
  // Code 0 with length 0, followed by two 0xFF bytes, so option_slot_used, which ORs the first
  // four encoded bytes, sees the slot as used.
  return ok(Bytes{0, 0, 0xFF, 0xFF});
}

Validated<Bytes> time_offset_option(int, std::string_view text, std::string_view payload) {
  std::string msg = "2-Format Error\nTime Offset option should look like:\n2|X\t-39600 <= X <= 43200";
  if (!regex_match_full(kTimeOffsetPattern, text)) return fail<Bytes>(msg);
  // Counts the leading dashes. The pattern allows any number of them, so more than one is refused
  // here.
  size_t dashes = payload.find_first_not_of('-');
  if (dashes > 1) return fail<Bytes>(msg);
  int64_t v = static_cast<int64_t>(decimal(payload.substr(dashes)));
  if (dashes == 1) v = -v;
  if (v < -39600 || v > 43200) return fail<Bytes>(msg);
  // The value is sent as a big-endian two's-complement 32-bit number. -3600 becomes FF FF F1 F0.
  uint32_t n = htonl(static_cast<uint32_t>(static_cast<int32_t>(v)));
  Bytes d;
  put_addr(d, n);
  return ok(encoded(2, d));
}

Validated<Bytes> text_option(int code, std::string_view, std::string_view payload) {
  // Text options take 1 to 255 bytes of the payload as they stand, with no NUL.
  if (payload.empty() || payload.size() > 255) {
    std::string example = "\nSee example:\n" + cs(code) + "|text\t1 < text Length < 255";
    if (code == 100 || code == 101)
      return fail<Bytes>(cs(code) + "-Format Error\nTimezone option for DHCPv4 invalid" + example);
    if (code == 252) return fail<Bytes>("252-Format Error\nProxy Autodiscovery invalid" + example);
    return fail<Bytes>(cs(code) + "-Format Error\n" + text_names().at(code) + " option invalid" +
                       example);
  }
  return ok(encoded(code, Bytes(payload.begin(), payload.end())));
}

Validated<Bytes> numeric_option(int code, std::string_view text, std::string_view payload) {
  const NumericKind& k = numeric_kinds().at(code);
  std::string msg = cs(code) + "-Format Error\n" + k.name + " option should look like:\n" +
                    cs(code) + "|X\t" + k.range;
  if (!regex_match_full(k.pattern, text)) return fail<Bytes>(msg);
  // The pattern has fixed the digit count, and the range check does the rest: 26|1500 passes 68 to
  // 65535 and is sent as 05 DC.
  int64_t v = static_cast<int64_t>(decimal(payload));
  if (v < k.lo || v > k.hi) return fail<Bytes>(msg);
  if (code == 46 && v != 1 && v != 2 && v != 4 && v != 8) return fail<Bytes>(msg);
  Bytes d;
  if (k.bytes == 1) d.push_back(static_cast<uint8_t>(v));
  // Two-byte values go out high byte first.
  if (k.bytes == 2) {
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
  }
  if (k.bytes == 4) put_addr(d, htonl(static_cast<uint32_t>(v)));
  return ok(encoded(code, d));
}

// 25: Path MTU Plateau Table, 16-bit values of at least 68.
Validated<Bytes> mtu_plateau_option(int, std::string_view text, std::string_view payload) {
  if (!regex_match_full(k16ListPattern, text))
    return fail<Bytes>("25-Format Error\nPath MTU Plateau Table option should look like:\n25|X1,X2, ...\t68 <= Xn <= 65535");
  const char* bad = "25-Format Error\nPath MTU Plateau Table option invalid parameter/es\nSee example:\n25|X1,X2, ...\t68 <= Xn <= 65535";
  Bytes d;
  for (auto p : split(payload, ',')) {
    uint64_t v = decimal(p);
    // Every value must be 68 to 65535; 127 values fill 254 bytes, and one more exceeds 255.
    if (v < 68 || v > 65535) return fail<Bytes>(bad);
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
  }
  if (d.size() > 255) return fail<Bytes>(bad);
  return ok(encoded(25, d));
}

// 117: Name Service Search, option codes as 16-bit values.
Validated<Bytes> name_search_option(int, std::string_view text, std::string_view payload) {
  if (!regex_match_full(kCodeListPattern, text))
    return fail<Bytes>("117-Format Error\nName Service Search option should look like:\n117|0,6,41, ... (ordered list of DHCP name options)");
  const char* bad = "117-Format Error\nName Service Search option invalid parameter/es\nSee example:\n117|0,6,41, ...  (ordered list of DHCP name options)";
  Bytes d;
  for (auto p : split(payload, ',')) {
    uint64_t v = decimal(p);
    // Each code must be 0 to 254 and becomes 00 and the code, so "117|0,6" encodes 00 00 00 06.
    if (v > 254) return fail<Bytes>(bad);
    d.push_back(0);
    d.push_back(static_cast<uint8_t>(v));
  }
  if (d.size() > 255) return fail<Bytes>(bad);
  return ok(encoded(117, d));
}

Validated<Bytes> hex_option(int code, std::string_view text, std::string_view payload) {
  std::string msg;
  if (code == 88)
    msg = "88-Format Error\nMulticast Service Controller Domain Name \nlist option should look like:\n88|0x010203abcdef ...";
  else if (code == 123)
    msg = "123-Format Error\nCoordinate LCI option should look like:\n123|0x010203abcdef ...\nOption payload min length=16";
  else
    msg = cs(code) + "-Format Error\n" + hex_names().at(code) + " option should look like:\n" +
          cs(code) + "|0x010203abcdef ...";
  if (!regex_match_full(kHexPattern, text)) return fail<Bytes>(msg);
  // Skips the "0x" that kHexPattern required.
  Bytes d = hex_bytes(payload.substr(2));
  // Only 123 has a minimum length; 16 bytes take 32 hex digits.
  if (code == 123 && d.size() < 16)
    return fail<Bytes>("123-Format Error\nCoordinate LCI option too short\nOption payload min length=16");
  return ok(encoded(code, d));
}

// The unassigned, PXE and custom ranges: "0x" and hex digits, or the text as it is.
Validated<Bytes> hex_or_text_option(int code, std::string_view text, std::string_view payload) {
  const HexTextRange* r = nullptr;
  for (const auto& range : kHexTextRanges)
    if (code >= range.lo && code <= range.hi) {
      r = &range;
      break;
    }
  // Reached only for a code outside every range.
  if (!r) return fail<Bytes>(kGenericOptionMessage);
  std::string first = cs(r->lo);
  // A payload that starts with "0x" is read as hex and must then be fully valid hex. Any other
  // payload is taken as raw text.
  if (regex_match_prefix(kHexStartPattern, text)) {
    if (!regex_match_full(kHexPattern, text))
      return fail<Bytes>(std::string(r->label) + " Format Error\n" + r->kind +
                         " option HEX input should look like:\n" + first + "|0x010203abcdef ...");
    return ok(encoded(code, hex_bytes(payload.substr(2))));
  }
  if (payload.empty() || payload.size() > 255)
    return fail<Bytes>(std::string(r->label) + " Format Error\n" + r->kind +
                       " options only support HEX or uninterpreted ASCII input\nSee examples:\n" +
                       first + "|text\t1 < text Length < 255\n" + first + "|0x010203abcdef ...");
  return ok(encoded(code, Bytes(payload.begin(), payload.end())));
}

// 67 is checked here only; its table is built by validate_option67 when the settings load.
Validated<Bytes> boot_file_option(int, std::string_view text, std::string_view) {
  auto t = validate_option67(text);
  if (!t) return fail<Bytes>(t.message);
  return ok(Bytes{67, 0});
}

// The check of each option code; codes without one get the generic format message.
const std::array<OptionCheck, 256>& option_checks() {
  // Built once, on first use.
  static const std::array<OptionCheck, 256> table = [] {
    std::array<OptionCheck, 256> t{};
    // Where two kinds name the same code, the first one named here decides.
    auto set = [&t](int code, OptionCheck check) {
      // Keeps the first check given to a code, so the order of the set calls below decides which
      // kind wins.
      if (!t[code]) t[code] = check;
    };
    // Refused codes are entered first, so no later kind can make them settable.
    for (const auto& r : kRefusedOptions) set(r.code, &refused_option);
    set(0, &pad_option);
    set(2, &time_offset_option);
    for (const auto& entry : address_names()) set(entry.first, &address_option);
    for (const auto& entry : text_names()) set(entry.first, &text_option);
    for (const auto& entry : numeric_kinds()) set(entry.first, &numeric_option);
    set(25, &mtu_plateau_option);
    set(117, &name_search_option);
    set(121, &route_option);
    set(249, &route_option);
    for (const auto& entry : hex_names()) set(entry.first, &hex_option);
    for (const auto& r : kHexTextRanges)
      for (int code = r.lo; code <= r.hi; ++code) set(code, &hex_or_text_option);
    set(67, &boot_file_option);
    return t;
  }();
  return table;
}

}  // namespace

// Stricter than the IP pattern: exactly four groups of 1 to 3 digits, each at most 255. The bytes
// are stored in text order, so the result is in network order.
std::optional<uint32_t> parse_dotted(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = decimal(parts[i]);
    if (v > 255) return std::nullopt;
    b[i] = static_cast<uint8_t>(v);
  }
  uint32_t a;
  std::memcpy(&a, b, 4);
  return a;
}

Validated<Bytes> validate_option(std::string_view text) {
  // The prefix pattern ensures a '|' exists after 1 to 3 digits, so bar is never npos below.
  if (!regex_match_prefix(kPrefixPattern, text)) return fail<Bytes>(kGenericOptionMessage);
  size_t bar = text.find('|');
  int code = static_cast<int>(decimal(text.substr(0, bar)));
  // Three digits allow up to 999; anything above 255 is outside the table.
  if (code > 255) return fail<Bytes>(kGenericOptionMessage);
  OptionCheck check = option_checks()[code];
  if (!check) return fail<Bytes>(kGenericOptionMessage);
  return check(code, text, text.substr(bar + 1));
}

// A table with no declared slot counts as empty and is never compared.
bool table_empty(const BootFileTable& t) {
  for (const auto& e : t)
    if (e.declared) return false;
  return true;
}

namespace {

struct BootFileMessages {
  const char* pattern;
  const char* collision;
  const char* too_long;
};

// Parses the tokens after any "code|" head. max_name: longest name accepted.
Validated<BootFileTable> parse_boot_tokens(std::string_view tokens, uint8_t code, size_t max_name,
                                           const BootFileMessages& m) {
  // Zero-initialized, so every name copied in stays NUL-terminated within the 129-byte field.
  BootFileTable t{};
  bool named[kArchSlots] = {};
  std::string_view def;
  bool has_def = false;
  auto parts = split(tokens, '|');
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view tok = parts[i];
    int slot = -1;
    // A digit tag selects slots 0 to 9, so "6?x" goes to slot 6.
    if (tok.size() >= 2 && tok[1] == '?' && tok[0] >= '0' && tok[0] <= '9') {
      slot = tok[0] - '0';
      tok.remove_prefix(2);
    } else if (tok.size() >= 3 && tok[1] == 'i' && tok[2] == '?') {
      switch (tok[0]) {
        case '0': slot = 10; break;
        case '6': slot = 11; break;
        case '7': slot = 12; break;
        case '9': slot = 13; break;
      }
      tok.remove_prefix(3);
    }
    // The limit applies to the name after its tag, so "9?" does not count toward it.
    if (tok.size() > max_name) return fail<BootFileTable>(m.too_long);
    if (slot < 0) {  // the pattern allows this only for the first token
      def = tok;
      has_def = true;
      continue;
    }
    // Naming the same architecture twice is refused, e.g. "6?a|6?b".
    if (named[slot]) return fail<BootFileTable>(m.collision);
    named[slot] = true;
    BootFileEntry& e = t[slot];
    e.code = code;
    std::memcpy(e.name, tok.data(), tok.size());
    // Boot-file entries count their NUL and option entries do not, so "pxequilo.0" has length 11
    // under code 0 and 10 under 67 or 252.
    e.length = static_cast<uint8_t>(tok.size() + (code == 0 ? 1 : 0));
    e.declared = 1;
  }
  // The default fills every slot not named and marks it inherited. "pxequilo.0|9?x.efi" puts x.efi
  // in slot 9 and pxequilo.0, inherited, in the other 13.
  if (has_def) {
    for (int s = 0; s < kArchSlots; ++s) {
      if (named[s]) continue;
      BootFileEntry& e = t[s];
      e.code = code;
      std::memcpy(e.name, def.data(), def.size());
      e.length = static_cast<uint8_t>(def.size() + (code == 0 ? 1 : 0));
      e.declared = 1;
      e.inherited = 1;
    }
  }
  return ok(t);
}

}  // namespace

Validated<BootFileTable> validate_boot_file(std::string_view text, const BootFileTable* compare_with) {
  static const BootFileMessages m = {
      "Error: Boot File wrong format:\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>\nIf arch_0 is not present Bootfile_0 is considered default. i.e.:\nBootfile\n0?Bootfile\npxequilo.0|6?\\EFI\\x86\\bootmgfw.efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture Type definitions\nBootfile_X length < 128\nTotal length < 512",
      "Error: Boot File parameter collision.\nSame architecture was declared more than once\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>",
      "67-Format Error\nPlease verify Bootfile_X length < 128\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>"};
  if (!regex_match_full(kBootFilePattern, text)) return fail<BootFileTable>(m.pattern);
  // The limit of 126 leaves room in the length byte for the NUL.
  auto r = parse_boot_tokens(text, 0, 126, m);
  // The comparison is byte for byte over the whole table, including code, length and flags.
  if (r && compare_with && !table_empty(*compare_with) &&
      std::memcmp(r.value->data(), compare_with->data(), sizeof(BootFileTable)) != 0)
    return fail<BootFileTable>("Error: Boot File and DHCP Option 67 inconsistency\nParsed settings differ");
  return r;
}

Validated<BootFileTable> validate_option67(std::string_view text, const BootFileTable* compare_with) {
  static const BootFileMessages m = {
      "67-Format Error\nBootfile name option wrong format.\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>\nIf arch_0 is not present Bootfile_0 is considered default. i.e.:\n67|Bootfile\n67|0?Bootfile\n67|pxequilo.0|6?\\EFI\\x86\\bootmgfw.efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture Type definitions\nBootfile_X length < 128\nTotal length < 255",
      "67-Format Error\nBootfile name option parameter collision.\nSame architecture was declared more than once\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>",
      "67-Format Error\nPlease verify Bootfile_X length < 128\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>"};
  size_t bar = text.find('|');
  if (bar == std::string_view::npos || !regex_match_full(kOption67Pattern, text))
    return fail<BootFileTable>(m.pattern);
  std::string_view payload = text.substr(bar + 1);
  // The payload after "67|" must be 1 to 255 bytes.
  if (payload.empty() || payload.size() > 255) return fail<BootFileTable>(m.pattern);
  auto r = parse_boot_tokens(payload, 67, 127, m);
  if (r && compare_with && !table_empty(*compare_with) &&
      std::memcmp(r.value->data(), compare_with->data(), sizeof(BootFileTable)) != 0)
    return fail<BootFileTable>("67-Consistency Error\nDHCP Option 67 and Boot File parsed settings\ndo not match");
  return r;
}

Validated<BootFileTable> validate_option252(std::string_view text) {
  static const BootFileMessages m = {
      "Error: BINL Option 252 Overwrite format:\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>\nIf arch_0 is not present BCD_0 is considered default. i.e.:\nBCD\n0?BCD\n6?\\EFI\\BCD|7?\\EFI\\BCD|9?\\EFI\\BCD\nSee RFC 4578 for Client System Architecture Type definitions\nBCD_X length < 128\nTotal length < 255",
      "Error: BINL Option 252 Overwrite collision.\nSame architecture was declared more than once\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>",
      "Error: BINL Option 252 Overwrite format:\nPlease verify BCD_X length < 128\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>"};
  if (!regex_match_full(kOption252Pattern, text)) return fail<BootFileTable>(m.pattern);
  // Skips the "252|" head that the pattern demands.
  return parse_boot_tokens(text.substr(4), 252, 127, m);
}

Validated<uint32_t> validate_mask(std::string_view text) {
  if (regex_match_full(kMaskDottedPattern, text)) {
    uint32_t a;
    if (!usable_address(text, &a))
      return fail<uint32_t>("1-Format Error\nSubnet Mask option is invalid\nSee example:\n255.255.255.0");
    uint32_t h = ntohl(a);
    uint32_t inv = ~h;
    if ((inv & (inv + 1)) != 0)
      return fail<uint32_t>("1-Format Error\nSubnet Mask option is invalid\nIncorrect bit pattern");
    return ok(a);
  }
  if (regex_match_full(kMaskSlashPattern, text)) {
    uint64_t n = decimal(text.substr(1));
    if (n < 1 || n > 31)
      return fail<uint32_t>("1-Format Error\nSubnet Mask option is invalid\nSee example:\n/24");
    // The shift is done in 64 bits and then truncated. /24 gives 0xFFFFFF00, returned in network
    // order.
    return ok(htonl(static_cast<uint32_t>(0xFFFFFFFFull << (32 - n))));
  }
  return fail<uint32_t>("1-Format Error\nDHCP requires a valid Subnet Mask like:\n255.255.255.0 or /24");
}

Validated<Bytes> validate_address_list(int code, std::string_view text) {
  std::string pat, bad;
  if (code == 3) {
    pat = "3-Format Error\nRouter option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...";
    bad = "3-Format Error\nRouter option invalid IP address/es\nSee example:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...";
  } else {
    pat = "6-Format Error\nDomain Name Server option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...";
    bad = "6-Format Error\nDomain Name Server option invalid IP address/es\nSee example:\n192.168.20.30  or  192.168.20.30,192.168.20.33, ...";
  }
  if (!regex_match_full(kListPattern, text)) return fail<Bytes>(pat);
  Bytes d;
  // The router and DNS fields hold bare addresses with no "code|" head, so the whole text is
  // split.
  for (auto p : split(text, ',')) {
    uint32_t a;
    if (!usable_address(p, &a)) return fail<Bytes>(bad);
    put_addr(d, a);
  }
  // At most 63 addresses fit in the one length byte.
  if (d.size() > 255) return fail<Bytes>(bad);
  return ok(encoded(code, d));
}

Validated<uint32_t> validate_address(std::string_view text) {
  if (!regex_match_full(kAddressPattern, text))
    return fail<uint32_t>("Format Error\nRequired a valid IP address like:\n192.168.20.20");
  uint32_t a;
  if (!usable_address(text, &a))
    return fail<uint32_t>("Format Error\nInvalid IP address\nSee example:\n192.168.20.20");
  return ok(a);
}

namespace {
// Reads six hex pairs at offsets 0, 3, …, 15; the patterns have already checked the colon form.
void parse_mac(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 6; ++i)
    out[i] = static_cast<uint8_t>(std::strtoul(std::string(s.substr(i * 3, 2)).c_str(), nullptr, 16));
}
}  // namespace

Validated<MacAndMask> validate_mac_filter(std::string_view text) {
  if (!regex_match_full(kMacFilterPattern, text))
    return fail<MacAndMask>("Format Error\nMAC Filter entries should look like:\nMAC[|MASK]\n01:02:03:AB:BC:DE[|FF:FF:FF:FF:FF:00] ");
  MacAndMask m;
  parse_mac(text, m.mac.data());
  // Without a mask, all six bytes are 0xFF, so the whole MAC is compared.
  m.mask.fill(0xFF);
  // A MAC is 17 characters, so a longer text has "|" at 17 and the mask at 18.
  if (text.size() > 17) {
    parse_mac(text.substr(18), m.mask.data());
    bool zero = true;
    for (auto b : m.mask) zero = zero && b == 0;
    // An all-zero mask is refused because it would match every MAC.
    if (zero) return fail<MacAndMask>("Format Error\nMASK=00:00:00:00:00:00\nmatches all possible MACs");
  }
  return ok(m);
}

Validated<StaticLease> validate_static_lease(std::string_view text) {
  if (!regex_match_full(kStaticLeasePattern, text))
    return fail<StaticLease>("Format Error\nMAC Static Lease entries should look like:\n01:02:03:ab:bc:de|192.168.20.5 ");
  StaticLease s;
  parse_mac(text, s.mac.data());
  // The address follows the 17-character MAC and its '|'.
  if (!usable_address(text.substr(18), &s.address))
    return fail<StaticLease>("Format Error\nMAC Static Lease entry has an invalid IP");
  return ok(s);
}

}  // namespace quilo::dhcp
