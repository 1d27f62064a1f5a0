// Drives the byte reader and writer with a script taken from the input: every operation on
// every width, cursor and positional, at any offset. The sanitizers catch a read or write
// outside the buffers; the checks catch a broken cursor or a failed read that returns data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = data[0] % size;
  quilo::ByteReader script(data + 1, split);
  // The rest is the buffer under test, copied so that reads past it land outside the heap block.
  std::vector<uint8_t> bytes(data + 1 + split, data + size);
  quilo::ByteReader r(bytes);
  std::vector<uint8_t> out(bytes.size());
  quilo::ByteWriter w(out);
  while (script.remaining() >= 2) {
    const uint8_t op = script.u8();
    const uint8_t arg = script.u8();
    const size_t before = r.pos();
    const bool was_ok = r.ok();
    uint64_t v = 0;
    switch (op % 14) {
      case 0: v = r.u8(); break;
      case 1: v = r.u16be(); break;
      case 2: v = r.u16le(); break;
      case 3: v = r.u32be(); break;
      case 4: v = r.u32le(); break;
      case 5: v = r.u64be(); break;
      case 6: v = r.u64le(); break;
      case 7: v = r.cstring().size(); break;
      case 8: v = r.take(arg).size(); break;
      case 9: r.seek(arg); break;
      case 10: v = r.u32be_at(arg).value_or(0) + r.u16le_at(arg).value_or(0) + r.sub(arg, op).size(); break;
      case 11: w.u32le(static_cast<uint32_t>(v + arg)); break;
      case 12: w.bytes(bytes.data(), arg < bytes.size() ? arg : bytes.size()); break;
      case 13: w.u16be_at(arg, static_cast<uint16_t>(op)); break;
    }
    if (r.pos() > r.size() || w.pos() > w.capacity()) std::abort();
    // A failed reader never moves and never hands out data.
    if (!was_ok && (r.pos() != before || (op % 14 <= 8 && v != 0))) std::abort();
  }
  return 0;
}
