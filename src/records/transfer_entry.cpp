/*
 * Serializes the console's transfer records into fixed little-endian byte arrays. put_entry lays
 * down the 44-byte entry that all three encoders share. The start record appends an opcode, a
 * 16-byte socket address and a 260-byte name field (44 + 4 + 16 + 260 = 324), and the statistics
 * report puts a count and a time before a run of entries.
 */
#include "records/transfer_entry.h"

#include "platform/bytes.h"

namespace quilo::tftp {

namespace {
void put_entry(ByteWriter& w, const TransferEntry& e) {
  w.u32le(e.number);
  w.u32le(e.others_at_start);
  w.u32le(e.bytes);
  w.u32le(e.recoveries);
  w.u32le(e.file_size);
  // The signed times are cast to unsigned, which keeps their bits: five 32-bit fields, two 64-bit
  // times, the state and a zero pad make 44 bytes.
  w.u64le(static_cast<uint64_t>(e.start_time));
  w.u64le(static_cast<uint64_t>(e.start_time_copy));
  w.u32le(e.state);
  w.u32le(0);
}
}  // namespace

std::array<uint8_t, kTransferEntrySize> encode_transfer_entry(const TransferEntry& e) {
  std::array<uint8_t, kTransferEntrySize> out{};
  ByteWriter w(out);
  put_entry(w, e);
  return out;
}

std::array<uint8_t, 16> encode_socket_address(uint32_t addr_be, uint16_t port_be) {
  std::array<uint8_t, 16> out{};
  ByteWriter w(out);
  w.u16le(2);  // AF_INET
  // Port and address are copied as they lie in memory, already in network order, so no byte
  // swapping happens here.
  w.bytes(&port_be, 2);
  w.bytes(&addr_be, 4);
  w.zeros(8);
  return out;
}

std::array<uint8_t, kStartRecordSize> encode_start_record(const TransferEntry& e, uint32_t opcode,
                                                           uint32_t addr_be, uint16_t port_be,
                                                           const std::string& name) {
  std::array<uint8_t, kStartRecordSize> out{};
  ByteWriter w(out);
  put_entry(w, e);
  w.u32le(opcode);
  auto sa = encode_socket_address(addr_be, port_be);
  w.bytes(sa.data(), sa.size());
  w.fixed_text(name, 260);
  return out;
}

std::vector<uint8_t> encode_statistics(int64_t now, std::span<const TransferEntry> entries) {
  // Only the first 101 entries are sent: 150 entries give count 101 and a buffer of 12 + 44 × 101
  // = 4456 bytes.
  size_t count = entries.size() < kMaxReportedTransfers ? entries.size() : kMaxReportedTransfers;
  std::vector<uint8_t> out(12 + kTransferEntrySize * count);
  ByteWriter w(out);
  w.u32le(static_cast<uint32_t>(count));
  w.u64le(static_cast<uint64_t>(now));
  for (size_t i = 0; i < count; ++i) put_entry(w, entries[i]);
  return out;
}

}  // namespace quilo::tftp
