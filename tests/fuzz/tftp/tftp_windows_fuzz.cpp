// The send engine's bookkeeping under any sequence of ACKs and time-outs from a peer:
// the window never runs past the file, a block is only sent inside the window, and the
// engine ends within its limits.
#include <cstdint>
#include <cstdlib>

#include "tftp/send_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo::tftp;
  if (size < 4) return 0;
  uint32_t n = (uint32_t{data[0]} << 8 | data[1]) + 1;
  uint32_t window = data[2] % 64 + 1;
  bool oack = data[3] & 1;
  bool window_option = window > 1;
  SendWindow w(n, window, window_option, oack);
  size_t pos = 4;
  int steps = 0;
  while (steps++ < 100000) {
    uint32_t sent = 0;
    while (w.must_send()) {
      if (w.next() < 1 || w.next() > n || w.next() < w.base() || w.next() >= w.base() + window) abort();
      w.block_sent();
      if (++sent > window) abort();
    }
    if (pos + 2 > size) break;
    uint16_t v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (v == 0xFFFF) w.on_timeout(nullptr);
    else w.on_ack(v, nullptr);
    if (w.base() > n + 1 || w.next() > n + 1) abort();
    if (w.end_test(6, false, "f", nullptr) != EngineEnd::kContinue) break;
  }
  return 0;
}
