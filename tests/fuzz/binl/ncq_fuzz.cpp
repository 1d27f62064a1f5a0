// Any bytes as an NCQ datagram and as an asset file: the readers stay inside the bytes, a parsed
// query keeps what it read, the lookup finds the first record the asset-file reader lists for the
// adapter, and an answer built from it has the length it states.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "binl/asset_file.h"
#include "binl/ncq_message.h"

using namespace quilo::binl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  NcqRequest q;
  const NcqStatus status = parse_ncq(bytes, &q);
  if (status == NcqStatus::kOk) {
    if (size < kNcqOffOriSrc || size > kNcqMaxLength) __builtin_trap();
    if (q.ori_src.size() > size - kNcqOffOriSrc) __builtin_trap();
    if (q.ori_src.find('\0') != std::string::npos) __builtin_trap();
    if (std::memcmp(q.ori_src.data(), data + kNcqOffOriSrc, q.ori_src.size()) != 0) __builtin_trap();
    if (q.vendor != (data[36] | data[37] << 8) || q.device != (data[38] | data[39] << 8)) __builtin_trap();
    ori_src_matches("\\\\HOST\\WIA_RIS_SHARE\\WIA_RIS\\xp", q.ori_src, q.compare_length);
  }
  if (size >= 4) {
    const uint16_t vendor = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint16_t device = static_cast<uint16_t>(data[2] | data[3] << 8);
    const auto rec = find_driver_record(bytes, vendor, device, [] { return true; });
    const auto listed = parse_driver_records(bytes);
    const AssetDriverRecord* first = nullptr;
    for (const auto& r : listed)
      if (r.vendor == vendor && r.device == device) {
        first = &r;
        break;
      }
    if (rec.has_value() != (first != nullptr)) __builtin_trap();
    if (rec) {
      if (rec->subsystem != first->subsystem || rec->service != first->service ||
          rec->driver_file != first->driver_file)
        __builtin_trap();
      const auto ncr = build_ncr(rec->vendor, rec->device, rec->driver_file, rec->service);
      const uint32_t stated = ncr[4] | ncr[5] << 8 | ncr[6] << 16 | static_cast<uint32_t>(ncr[7]) << 24;
      if (stated != ncr.size()) __builtin_trap();
    }
  }
  return 0;
}
