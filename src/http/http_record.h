// The record that reports one HTTP request to the console (message 116).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quilo {

constexpr size_t kHttpRecordSize = 676;
constexpr size_t kHttpRecordAddress = 16;    // client address text
constexpr size_t kHttpRecordResource = 260;  // resource text
constexpr size_t kHttpRecordStatus = 400;    // status text

// Client address, resource and status, each NUL-terminated in its fixed field (cut to fit).
std::array<uint8_t, kHttpRecordSize> http_console_record(std::string_view client,
                                                         std::string_view resource,
                                                         std::string_view status);

}  // namespace quilo
