// The PE reader on any bytes: an image is refused or read without a read outside the bytes
// (the sanitizers watch); an image that reads is written back, and what is written reads again
// with the same resources.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/pe_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied so that a read past the end lands outside the heap block.
  const std::vector<uint8_t> bytes(data, data + size);
  auto image = quilo::pe::Image::parse(bytes);
  if (!image) return 0;
  (void)quilo::pe::fixed_file_version(*image);
  auto out = image->write();
  if (!out) return 0;
  auto again = quilo::pe::Image::parse(*out);
  if (!again || again->resources().size() != image->resources().size()) std::abort();
  for (size_t i = 0; i < image->resources().size(); ++i) {
    const auto& a = image->resources()[i];
    const auto* b = again->find(a.type, a.name, a.language);
    if (!b || b->data != a.data) std::abort();
  }
  return 0;
}
