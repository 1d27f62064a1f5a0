// The built-in images: fixed sizes, and each GIF decodes to a 16x16 picture.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/http_icons.h"

namespace quilo {
namespace {

// Reads a little-endian 16-bit value from byte offset at and at+1; for example, bytes 0x10 0x00
// give 16. The caller must keep at+1 inside b.
unsigned u16(std::string_view b, size_t at) {
  return uint8_t(b[at]) | unsigned(uint8_t(b[at + 1])) << 8;
}

// A plain GIF decoder: skips extensions, decodes the first image's LZW data. Returns the
// pixel indices, or an empty vector when the stream is broken.
std::vector<int> decode_gif(std::string_view g, size_t& palette_size) {
  // The stream must carry the 89a signature and at least the 13-byte header, and the logical
  // screen must be 16 by 16.
  if (g.substr(0, 6) != "GIF89a" || g.size() < 13) return {};
  if (u16(g, 6) != 16 || u16(g, 8) != 16) return {};
  uint8_t flags = uint8_t(g[10]);
  // A global colour table is present only when the top flag bit is set, and it holds 2 << (flags &
  // 7) entries of 3 bytes each; a low field of 1 gives 4 entries, so the image data is searched
  // for from 13 + 12.
  palette_size = (flags & 0x80) ? size_t(2) << (flags & 7) : 0;
  size_t p = 13 + 3 * palette_size;
  // Each extension is 0x21, then a label byte, then length-prefixed sub-blocks that end at a zero
  // byte; the final ++p steps past that zero.
  while (p < g.size() && g[p] == 0x21) {  // extensions
    p += 2;
    while (p < g.size() && g[p] != 0) p += size_t(uint8_t(g[p])) + 1;
    ++p;
  }
  // The image descriptor starts with 0x2C; its width and height sit 5 and 7 bytes in and must also
  // be 16, and the LZW minimum code size follows the 10-byte descriptor.
  if (p + 11 > g.size() || g[p] != 0x2C) return {};
  if (u16(g, p + 5) != 16 || u16(g, p + 7) != 16) return {};
  p += 10;
  int min_code = uint8_t(g[p++]);
  std::string data;
  // The sub-blocks are joined into one bit stream until the zero-length terminator.
  while (p < g.size() && g[p] != 0) {
    size_t len = uint8_t(g[p]);
    data.append(g.substr(p + 1, len));
    p += len + 1;
  }
  // Besides the terminator, the last byte of the whole stream must be the 0x3B trailer.
  if (p + 1 >= g.size() || g[g.size() - 1] != 0x3B) return {};
  // Codes below clear are single palette indices, and clear and eoi take the next two slots; with
  // min_code 2 they are 4 and 5, and codes start 3 bits wide.
  const int clear = 1 << min_code, eoi = clear + 1;
  int width = min_code + 1;
  std::vector<std::vector<int>> table;
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < clear + 2; ++i) table.push_back({i});
    width = min_code + 1;
  };
  reset();
  std::vector<int> out, prev;
  size_t bit = 0;
  for (;;) {
    // Running out of bits before the end code counts as a broken stream.
    if (bit + size_t(width) > data.size() * 8) return {};
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit)
      if (uint8_t(data[bit / 8]) & (1 << (bit % 8))) code |= 1 << i;
    if (code == clear) {
      reset();
      prev.clear();
      continue;
    }
    if (code == eoi) break;
    std::vector<int> entry;
    if (code < int(table.size())) entry = table[size_t(code)];
    else if (code == int(table.size()) && !prev.empty()) {
      entry = prev;
      entry.push_back(prev[0]);
    } else {
      return {};
    }
    out.insert(out.end(), entry.begin(), entry.end());
    if (!prev.empty()) {
      std::vector<int> added = prev;
      added.push_back(entry[0]);
      table.push_back(added);
      // The width grows as soon as the table fills the current code space, and never beyond 12
      // bits.
      if (int(table.size()) == (1 << width) && width < 12) ++width;
    }
    prev = entry;
  }
  return out;
}

TEST(HttpIcons, GifsDecodeAtTheirFixedSizes) {
  struct Case {
    const char* path;
    size_t size;
  };
  // Each built-in GIF path is paired with its exported size constant.
  const Case cases[] = {{"/~imgUpFolder", kImgUpFolderSize},
                        {"/~imgFolder", kImgFolderSize},
                        {"/~imgFile", kImgFileSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string_view img = http_builtin_image(c.path);
    ASSERT_EQ(img.size(), c.size);
    size_t palette = 0;
    std::vector<int> pixels = decode_gif(img, palette);
    // 256 indices is exactly one 16x16 picture.
    ASSERT_EQ(pixels.size(), 256u);
    std::map<int, int> used;
    for (int px : pixels) {
      // Every index must fall inside the global palette.
      ASSERT_LT(size_t(px), palette);
      ++used[px];
    }
    EXPECT_GE(used.size(), 2u) << "a picture, not a blank";
  }
}

TEST(HttpIcons, FaviconIsA32BitIconAndOtherPathsAreNot) {
  std::string_view ico = http_builtin_image("/favicon.ico");
  ASSERT_EQ(ico.size(), kFaviconSize);
  EXPECT_EQ(u16(ico, 0), 0u);
  EXPECT_EQ(u16(ico, 2), 1u);   // icon
  EXPECT_EQ(u16(ico, 4), 1u);   // one image
  EXPECT_EQ(uint8_t(ico[6]), 16);
  EXPECT_EQ(uint8_t(ico[7]), 16);
  EXPECT_EQ(u16(ico, 12), 32u);  // bits per pixel
  // The 32-bit image data size is the 40-byte header, plus 16x16x4 colour bytes, plus 16 mask rows
  // of 4 bytes each: 40 + 1024 + 64 = 1128.
  EXPECT_EQ(u16(ico, 14) | u16(ico, 16) << 16, 1128u);
  // The image data starts right after the 6-byte icon header and the single 16-byte directory
  // entry.
  EXPECT_EQ(u16(ico, 18), 22u);
  EXPECT_EQ(u16(ico, 22), 40u);  // BITMAPINFOHEADER
  // The bitmap header records twice the icon height, counting the mask rows under the colour rows.
  EXPECT_EQ(u16(ico, 30), 32u);  // height: colour and mask
  // The lookup is exact: a different letter case, a trailing slash, an empty path or a bare root
  // all give no image.
  for (const char* other : {"/favicon.ICO", "/~imgfile", "/~imgFile/", "", "/"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(http_builtin_image(other).empty());
  }
}

}  // namespace
}  // namespace quilo
