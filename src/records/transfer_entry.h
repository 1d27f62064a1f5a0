// The console's view of a transfer: the 44-byte transfer entry (messages 100 to 102), the
// 324-byte start record (message 100) and the statistics report (message 102).
// Little-endian byte layouts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quilo::tftp {

enum TransferState : uint32_t {
  kStateRunning = 0,
  kStateEnded = 1,
  kStateCanceled = 2,
  kStateFailed = 3,
};

struct TransferEntry {
  uint32_t number = 0;
  uint32_t others_at_start = 0;
  uint32_t bytes = 0;
  uint32_t recoveries = 0;
  uint32_t file_size = 0;
  int64_t start_time = 0;
  int64_t start_time_copy = 0;
  uint32_t state = kStateRunning;
};

constexpr size_t kTransferEntrySize = 44;
constexpr size_t kStartRecordSize = 324;
constexpr size_t kMaxReportedTransfers = 101;

std::array<uint8_t, kTransferEntrySize> encode_transfer_entry(const TransferEntry& e);

// The client's IPv4 socket address as the record carries it: family (2, little-endian),
// port and address in network order, eight zero bytes.
std::array<uint8_t, 16> encode_socket_address(uint32_t addr_be, uint16_t port_be);

std::array<uint8_t, kStartRecordSize> encode_start_record(const TransferEntry& e, uint32_t opcode,
                                                           uint32_t addr_be, uint16_t port_be,
                                                           const std::string& name);

// Count, current time, then at most 101 entries.
std::vector<uint8_t> encode_statistics(int64_t now, std::span<const TransferEntry> entries);

}  // namespace quilo::tftp
