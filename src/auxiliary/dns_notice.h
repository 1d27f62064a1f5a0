// The console's DNS list entry (message 112): name, address text, an always empty IPv6 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo {

constexpr size_t kDnsNoticeNameSize = 1025;
constexpr size_t kDnsNoticeAddressSize = 16;
constexpr size_t kDnsNoticeIpv6Size = 48;
constexpr size_t kDnsNoticeSize = kDnsNoticeNameSize + kDnsNoticeAddressSize + kDnsNoticeIpv6Size;
static_assert(kDnsNoticeSize == 1089);

// address in network byte order.
std::array<uint8_t, kDnsNoticeSize> dns_notice_record(const std::string& name, uint32_t address);

}  // namespace quilo
