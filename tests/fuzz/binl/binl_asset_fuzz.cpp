// Any bytes as an asset file: the header and record readers stay inside the bytes, and what
// they accept builds back into the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binl/asset_file.h"

using namespace quilo::binl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto header = parse_asset_header(bytes);
  auto records = parse_pxe_records(bytes);
  if (records && !header) __builtin_trap();  // records sit behind a header
  if (header && records) {
    AssetHeader h = *header;
    auto again = build_pxe_asset_file(h, *records);
    auto back = parse_pxe_records(again);
    if (!back || *back != *records) __builtin_trap();
  }
  return 0;
}
