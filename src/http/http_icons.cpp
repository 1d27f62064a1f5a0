/*
 * Produces the server's four built-in images as byte strings. Small character-map drawings are
 * turned into palette indices, then encoded either as a GIF89a file with LZW image data or as a
 * 32-bit icon file. The encoders run once, when images() first builds its function-local static,
 * and http_builtin_image hands out views into those strings, which stay valid for the rest of the
 * program. Each GIF is padded with a comment extension to reach its size constant from the header.
 */
#include "http/http_icons.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quilo {

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// 16 rows of 16 characters; each character indexes the palette by its position in `keys`.
struct Drawing {
  const char* keys;
  std::vector<Rgb> palette;  // a power of two entries, at least 2
  const char* rows[16];
};

const Drawing kFileDrawing = {
    ".X",
    {{255, 255, 255}, {80, 96, 128}},
    {"................",
     "..XXXXXXXX......",
     "..X......XX.....",
     "..X......X.X....",
     "..X......XXXX...",
     "..X.........X...",
     "..X..XXXXX..X...",
     "..X.........X...",
     "..X..XXXXX..X...",
     "..X.........X...",
     "..X..XXXXX..X...",
     "..X.........X...",
     "..X.........X...",
     "..X.........X...",
     "..XXXXXXXXXXX...",
     "................"}};

const Drawing kFolderDrawing = {
    ".oyYd---",
    {{255, 255, 255}, {150, 110, 20}, {250, 210, 80}, {255, 235, 150}, {210, 160, 40},
     {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
    {"................",
     "................",
     ".ooooo..........",
     "oYYYYYo.........",
     "oYyyyyyoooooooo.",
     "oYyyyyyyyyyyyyo.",
     "oYYYYYYYYYYYYYYo",
     "oYyyyyyyyyyyyyyo",
     "oYyyyyyyyyyyyyyo",
     "oYyyyyyyyyyyyyyo",
     "oYyyyyyyyyyyyyyo",
     "oYyyyyyyyyyyyyyo",
     "oYyyyyyyyyyyyyyo",
     "oddddddddddddddo",
     "oooooooooooooooo",
     "................"}};

const Drawing kUpFolderDrawing = {
    ".oyYdgG-",
    {{255, 255, 255}, {150, 110, 20}, {250, 210, 80}, {255, 235, 150}, {210, 160, 40},
     {20, 130, 40}, {90, 200, 100}, {255, 255, 255}},
    {"................",
     "................",
     ".ooooo..........",
     "oYYYYYo.........",
     "oYyyyyyoooooooo.",
     "oYyyyyyyyyyyyyo.",
     "oYYYYYYgYYYYYYYo",
     "oYyyyygGgyyyyyyo",
     "oYyyygGGGgyyyyyo",
     "oYyygGGGGGgyyyyo",
     "oYyyyyGGGyyyyyyo",
     "oYyyyyGGGyyyyyyo",
     "oYyyyyGGGyyyyyyo",
     "oddddddddddddddo",
     "oooooooooooooooo",
     "................"}};

const Drawing kFaviconDrawing = {
    ".bBwd",
    {{0, 0, 0}, {20, 70, 170}, {60, 120, 230}, {255, 255, 255}, {10, 40, 110}},
    {".....dddddd.....",
     "...ddbbbbbbdd...",
     "..dbbBBBBBBbbd..",
     ".dbBBBwwwwBBBbd.",
     ".dbBBwwBBwwBBbd.",
     "dbBBwwBBBBwwBBbd",
     "dbBBwwBBBBwwBBbd",
     "dbBBwwBBBBwwBBbd",
     "dbBBwwBBBBwwBBbd",
     "dbBBwwBBwwwwBBbd",
     ".dbBBwwBBwwBBbd.",
     ".dbBBBwwwwwwBbd.",
     "..dbbBBBBBBwwd..",
     "...ddbbbbbbdd...",
     ".....dddddd.....",
     "................"}};

// A character not found in keys maps to index 0, the transparent colour of both encoders.
int palette_index(const Drawing& d, char c) {
  const char* p = std::strchr(d.keys, c);
  return p ? int(p - d.keys) : 0;
}

// Little-endian, as both the GIF and icon headers require; put32 writes the low half first.
void put16(std::string& out, unsigned v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// LZW as GIF wants it: variable code width, codes packed from the low bit up. 256 pixels never
// fill the 4096-entry table, so no clear code is needed after the first.
std::string lzw_encode(const std::vector<uint8_t>& pixels, int min_code_size) {
  // Example: the two-colour file drawing gets min_code_size 2, so clear is 4, end-of-information
  // 5, the first new code 6, and codes start 3 bits wide.
  const int clear = 1 << min_code_size;
  const int eoi = clear + 1;
  int next = eoi + 1;
  int width = min_code_size + 1;
  std::map<std::pair<int, int>, int> table;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  // Codes are OR-ed in above the bits still pending and whole bytes are flushed from the bottom,
  // so the first code occupies the lowest bits of the first byte.
  auto emit = [&](int code) {
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes += char(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  };
  emit(clear);
  int prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    int c = pixels[i];
    auto it = table.find({prefix, c});
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    table[{prefix, c}] = next++;
    // The decoder adds each entry one code later, so it widens when it has (1 << width)
    // entries, which is when the encoder has one more.
    if (next > (1 << width) && width < 12) ++width;
    prefix = c;
  }
  // The last prefix is still pending after the loop and must be sent before the end code; the
  // final partial byte is flushed with its upper bits zero.
  emit(prefix);
  emit(eoi);
  if (bits > 0) bytes += char(acc & 0xFF);
  return bytes;
}

// A comment extension of exactly n bytes (n == 0 or n >= 3, n != 4), used to give each image
// its fixed size.
std::string comment_padding(size_t n) {
  std::string out;
  if (n == 0) return out;
  out += "\x21\xFE";
  // Example: n = 260 leaves 257; the first block would take 255 and leave 1, so it shrinks to 254,
  // leaving 2 for a final 1-byte block: 2 + 255 + 2 + 1 terminator = 260.
  size_t data = n - 3;  // bytes left for sub-blocks, each 1 length byte + its content
  static const char kText[] = "Quilo built-in image. ";
  size_t k = 0;
  while (data > 0) {
    size_t len = data - 1 > 255 ? 255 : data - 1;
    if (data - 1 - len == 1) --len;  // never leave a lone byte for the next block
    out += char(len);
    for (size_t i = 0; i < len; ++i) out += kText[k++ % (sizeof kText - 1)];
    data -= len + 1;
  }
  out += '\0';
  return out;
}

std::string encode_gif(const Drawing& d, size_t total_size) {
  size_t colors = d.palette.size();
  int depth = 1;
  while ((size_t(1) << depth) < colors) ++depth;
  std::vector<uint8_t> pixels;
  for (const char* row : d.rows)
    for (int x = 0; x < 16; ++x) pixels.push_back(uint8_t(palette_index(d, row[x])));
  std::string gif = "GIF89a";
  put16(gif, 16);
  put16(gif, 16);
  // Global colour table present, with colour resolution and table size both depth - 1; for depth 3
  // this is 0xA2.
  gif += char(0x80 | ((depth - 1) << 4) | (depth - 1));
  gif += '\0';  // background colour
  gif += '\0';  // aspect ratio
  for (size_t i = 0; i < (size_t(1) << depth); ++i) {
    Rgb c = i < colors ? d.palette[i] : Rgb{255, 255, 255};
    gif += char(c.r);
    gif += char(c.g);
    gif += char(c.b);
  }
  // Index 0 is transparent, so the pictures sit on any background.
  gif += "\x21\xF9\x04\x01";
  // The graphic control block continues with a zero delay, transparent index 0 and the block
  // terminator.
  put16(gif, 0);
  gif += '\0';
  gif += '\0';
  gif += '\x2C';
  put16(gif, 0);
  put16(gif, 0);
  put16(gif, 16);
  put16(gif, 16);
  gif += '\0';
  // GIF needs an LZW minimum code size of at least 2, so one-bit images still use 2.
  int min_code = depth < 2 ? 2 : depth;
  gif += char(min_code);
  std::string data = lzw_encode(pixels, min_code);
  for (size_t off = 0; off < data.size(); off += 255) {
    size_t len = data.size() - off > 255 ? 255 : data.size() - off;
    gif += char(len);
    gif.append(data, off, len);
  }
  gif += '\0';
  // The trailer byte is counted in total_size, hence the + 1; an image already at or over its
  // target gets no padding.
  if (gif.size() + 1 < total_size) gif += comment_padding(total_size - gif.size() - 1);
  gif += '\x3B';
  return gif;
}

std::string encode_icon(const Drawing& d) {
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);  // icon
  put16(ico, 1);  // one image
  ico += char(16);
  ico += char(16);
  ico += '\0';
  ico += '\0';
  put16(ico, 1);   // planes
  put16(ico, 32);  // bits per pixel
  // The 40-byte bitmap header, 16x16 pixels of 4 bytes and a mask of 16 rows of 4 bytes make 1128
  // bytes; with the 6-byte header and the 16-byte entry (hence offset 22) this gives kFaviconSize,
  // 1150.
  const uint32_t image_bytes = 40 + 16 * 16 * 4 + 16 * 4;
  put32(ico, image_bytes);
  put32(ico, 22);
  put32(ico, 40);
  put32(ico, 16);
  put32(ico, 32);  // colour and mask rows
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, 0);
  put32(ico, 16 * 16 * 4 + 16 * 4);
  put32(ico, 0);
  put32(ico, 0);
  put32(ico, 0);
  put32(ico, 0);
  // Bitmap rows are stored bottom-up in blue, green, red, alpha order; index 0 gets alpha 0.
  for (int y = 15; y >= 0; --y) {
    for (int x = 0; x < 16; ++x) {
      int i = palette_index(d, d.rows[y][x]);
      Rgb c = d.palette[size_t(i)];
      ico += char(c.b);
      ico += char(c.g);
      ico += char(c.r);
      ico += char(i == 0 ? 0 : 255);
    }
  }
  for (int y = 15; y >= 0; --y) {
    uint32_t mask = 0;
    for (int x = 0; x < 16; ++x)
      if (palette_index(d, d.rows[y][x]) == 0) mask |= 0x80000000u >> x;
    ico += char(mask >> 24);
    ico += char((mask >> 16) & 0xFF);
    ico += char((mask >> 8) & 0xFF);
    ico += char(mask & 0xFF);
  }
  return ico;
}

struct Images {
  std::string favicon = encode_icon(kFaviconDrawing);
  std::string up_folder = encode_gif(kUpFolderDrawing, kImgUpFolderSize);
  std::string folder = encode_gif(kFolderDrawing, kImgFolderSize);
  std::string file = encode_gif(kFileDrawing, kImgFileSize);
};

const Images& images() {
  // Initialised on the first call only, so each encoder runs once for the program's life.
  static const Images kImages;
  return kImages;
}

}  // namespace

std::string_view http_builtin_image(std::string_view path) {
  const Images& im = images();
  if (path == "/favicon.ico") return im.favicon;
  if (path == "/~imgUpFolder") return im.up_folder;
  if (path == "/~imgFolder") return im.folder;
  if (path == "/~imgFile") return im.file;
  return {};
}

}  // namespace quilo
