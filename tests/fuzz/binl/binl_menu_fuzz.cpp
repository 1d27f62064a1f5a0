// Any bytes as a menu file: classifying, editing and numbering never crash, and every line of
// the result is a line of the input, a renumbered label or submenu line, or one of the forms
// the editor writes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "binl/menu_lines.h"
#include "platform/text.h"

using namespace quilo::binl;

namespace {

bool generated(const std::string& line) {
  const std::string_view t = quilo::trim(line, " \t");
  static const char* const kForms[] = {"LABEL   ", "menu label   ^ ", "kernel       ", "append       ",
                                       "ipappend     ", "kernel\t", "append\t", "menu hide\r\n",
                                       "menu title         Quilo v3.2.0"};
  if (line == "\r\n") return true;
  for (const char* f : kForms)
    if (quilo::istarts_with(t, f)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  MenuLines lines = split_menu_lines(text);
  std::set<std::string> input;
  for (const auto& l : lines) input.insert(l.text);
  if (join_menu_lines(lines) != text) __builtin_trap();

  std::vector<MenuAsset> assets;
  const char* heads[] = {"a", "off_b", "c.d", "e"};
  for (int i = 0; i < 4; ++i) {
    if (!(flags & (1 << i))) continue;
    MenuAsset a;
    a.cls = static_cast<AssetClass>((flags >> 4) % 3);
    a.head = heads[i];
    a.off = i == 1;
    a.has_file = !a.off;
    a.listed = !a.off && !(flags & 0x40);
    a.fresh = (flags & 0x80) != 0;
    a.name = "n";
    a.platform_text = "p";
    a.pxe = {flags & 0x40 ? "" : "k", "ap", i == 3 ? "1" : ""};
    a.boot_path = "b";
    assets.push_back(a);
  }
  update_old_title(lines);
  edit_menu_lines(lines, assets);
  for (const auto& l : lines) {
    if (input.count(l.text)) continue;
    if (l.kind == kLineLabel || l.kind == kLineSubBegin) continue;  // renumbered
    if (!generated(l.text)) __builtin_trap();
  }
  return 0;
}
