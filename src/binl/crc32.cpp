/*
 * Computes the reflected CRC-32 with a 256-entry table built at compile time, over buffers or over
 * whole files read in 64 KiB chunks.
 */
#include "binl/crc32.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/log_sink.h"
#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shift-and-xor steps with 0xEDB88320 give the table entry for byte value i.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverting on entry and exit lets a finished CRC be passed back in to continue, and a start of
  // 0 becomes the all-ones initial value.
  uint32_t c = ~crc;
  for (size_t i = 0; i < size; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t crc32_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file, or a path through a non-directory, gives 0 without logging.
    if (errno != ENOENT && errno != ENOTDIR)
      process_log().printf(kLogNotable, "BINL Err: Calc CRC; Couldn't Open %s", path.c_str());
    return 0;
  }
  std::vector<uint8_t> buf(64 * 1024);
  uint32_t crc = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      process_log().printf(kLogNotable, "BINL Err: Calc CRC; Couldn't Read %s", path.c_str());
      return 0;
    }
    if (n == 0) break;
    crc = crc32_update(crc, buf.data(), static_cast<size_t>(n));
  }
  return crc;
}

}  // namespace quilo::binl
