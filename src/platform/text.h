// Small text helpers shared by every subsystem: ASCII case, trimming, splitting, printf into a
// string, IPv4 dotted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

// ASCII only: the system's texts are 8-bit names compared as Windows does for ASCII.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
int icompare(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
size_t ifind(std::string_view hay, std::string_view needle);

// Without leading and trailing characters of blanks (by default space, tab, CR, LF, FF, VT).
inline constexpr std::string_view kBlanks = " \t\r\n\f\v";
std::string_view trim(std::string_view s, std::string_view blanks = kBlanks);
// The pieces between separators; empty pieces are kept ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view s, char sep);

// printf into a string of any length.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An IPv4 address kept in network order as "a.b.c.d".
std::string ipv4_text(uint32_t network_order);
// "a.b.c.d" (each part 0-255, decimal, nothing else) as an address in network order.
std::optional<uint32_t> parse_ipv4(std::string_view text);
// The same into a 16-byte buffer (the system's fixed address fields); returns out.
char* ipv4_text(uint32_t network_order, char (&out)[16]);

}  // namespace quilo
