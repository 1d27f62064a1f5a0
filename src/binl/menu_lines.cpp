/*
 * Turns a menu file into classified lines, edits and renumbers them, and builds new menus from
 * scratch. split_menu_lines and join_menu_lines round-trip the bytes, so lines the editor never
 * touches come back unchanged. edit_menu_lines makes three passes over one vector. First it marks
 * every LABEL line. Then each asset confirms, hides or refreshes its entry. Last it erases, hides
 * or unhides entries by mark and calls number_menu_lines. An entry is its LABEL line plus every
 * line up to the next LABEL, MENU BEGIN, MENU END or MENU SEPARATOR, so blank and comment lines
 * travel with the entry above them.
 */
#include "binl/menu_lines.h"

#include <cctype>
#include <functional>

#include "platform/regex.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Entry starts need no line end, but every MENU pattern below requires CRLF, so a MENU line ending
// in a bare LF classifies as kLineOther and is neither numbered nor an entry boundary.
constexpr char kRxEntry[] = "^[ \t]*(?i)LABEL[ \t]+";
constexpr char kRxLabel[] = "^[ \t]*(?i)MENU[ \t]+(?i)LABEL[ \t]+.*\r\n";
constexpr char kRxBegin[] = "^[ \t]*(?i)MENU[ \t]+(?i)BEGIN[ \t]+.*\r\n";
constexpr char kRxEnd[] = "^[ \t]*(?i)MENU[ \t]+(?i)END[ \t]*\r\n";
constexpr char kRxSeparator[] = "^[ \t]*(?i)MENU[ \t]+(?i)SEPARATOR[ \t]*\r\n";
constexpr char kRxTitle[] = "^[ \t]*(?i)MENU[ \t]+(?i)TITLE[ \t]+.*\r\n";
// A LABEL line matching one of these asset-class prefixes is marked kMarkAsset in the first edit
// pass and is erased unless an asset confirms it or switches it off.
constexpr const char* kRxAssetEntry[] = {
    "^[ \t]*(?i)LABEL[ \t]+(?i)WIA_RIS\\\\",
    "^[ \t]*(?i)LABEL[ \t]+(?i)WIA_WDS\\\\",
    "^[ \t]*(?i)LABEL[ \t]+(?i)NWA_PXE\\\\",
};
constexpr char kRxHide[] = "^[ \t]*(?i)MENU[ \t]+(?i)HIDE[ \t]*\r\n";
constexpr char kRxLabelPrefix[] = "^[ \t]*(?i)MENU[ \t]+(?i)LABEL[ \t]+";
constexpr char kRxKernel[] = "^[ \t]*(?i)KERNEL[ \t]+";
constexpr char kRxAppend[] = "^[ \t]*(?i)APPEND[ \t]+";
constexpr char kRxIpappend[] = "^[ \t]*(?i)IPAPPEND[ \t]+";
// The title the earlier versions wrote: the product name, an optional word in parentheses, a
// version v#.#.# of one or two digits each, and the menu name closing the line.
constexpr char kRxOldTitle[] =
    "^[ \t]*(?i)MENU[ \t]+(?i)TITLE[ \t]+Quilo[ \t]*(\\([^)\r\n]*\\)[ \t]*)?"
    "v\\d{1,2}\\.\\d{1,2}\\.\\d{1,2} multi-OS PXE Boot/Install Menu[ \t]*\r\n";
constexpr char kCurrentTitle[] = "menu title         Quilo v3.2.0 multi-OS PXE Boot/Install Menu\r\n";

// Numbering patterns.
constexpr char kRxNumbered[] = "^[ \t]*(?i)MENU[ \t]+(?i)LABEL[ \t]+\\^[ ]*\\d{1,3}\\).*\r\n";
// Hotkeys look like "^ 12)" or "^ B)": a caret, optional spaces, up to three digits or one letter,
// and a parenthesis; the caret patterns catch a caret followed by anything else.
constexpr char kRxNumber[] = "\\^[ ]*\\d{1,3}\\)";
constexpr char kRxCaret[] = "^[ \t]*(?i)MENU[ \t]+(?i)LABEL[ \t]+\\^[ ]*";
constexpr char kRxSubLettered[] = "^[ \t]*(?i)MENU[ \t]+(?i)BEGIN[ \t]+\\^[ ]*[[:alpha:]]{1}\\).*\r\n";
constexpr char kRxSubLetter[] = "\\^[ ]*[[:alpha:]]{1}\\)";
constexpr char kRxSubCaret[] = "^[ \t]*(?i)MENU[ \t]+(?i)BEGIN[ \t]+\\^[ ]*";
constexpr char kRxSubPrefix[] = "^[ \t]*(?i)MENU[ \t]+(?i)BEGIN[ \t]+";

// Levels count the root, so at most 63 MENU BEGIN levels nest below it; one more makes
// number_menu_lines fail.
constexpr size_t kMaxDepth = 64;

bool is_entry_end(int kind) {
  return kind == kLineEntry || kind == kLineSubBegin || kind == kLineSubEnd || kind == kLineSeparator;
}

// [first, end) of the entry that starts at first.
size_t entry_end(const MenuLines& lines, size_t first) {
  // Starting after first lets first be any kind; the result is at least first + 1, and
  // lines.size() for the last entry.
  size_t i = first + 1;
  while (i < lines.size() && !is_entry_end(lines[i].kind)) ++i;
  return i;
}

MenuLine make_line(std::string text) {
  MenuLine l;
  l.kind = classify_menu_line(text);
  l.text = std::move(text);
  return l;
}

// Reused so a rewritten line keeps the user's own indentation.
std::string indentation(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

// The first line in [from, to) that matches pattern, or to.
size_t find_in(const MenuLines& lines, size_t from, size_t to, const char* pattern) {
  for (size_t i = from; i < to; ++i)
    if (regex_search(pattern, lines[i].text)) return i;
  return to;
}

// Index of the entry start whose label is label, or npos; false when the label cannot be
// made into a pattern.
bool find_entry(const MenuLines& lines, const std::string& label, size_t* at) {
  std::string escaped;
  if (!escape_label(label, &escaped)) return false;
  // The label must run to the CRLF, so a label that is a prefix of a longer one does not match it.
  const std::string pattern = "^[ \t]*(?i)LABEL[ \t]+(?i)(" + escaped + ")[ \t]*\r\n";
  const Regex rx(pattern);
  *at = std::string::npos;
  if (!rx.valid()) return false;
  // Only the first matching entry start is reported; a duplicate further down keeps its first-pass
  // mark.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == kLineEntry && rx.search(lines[i].text)) {
      *at = i;
      return true;
    }
  }
  // A missing entry is still success, with *at left at npos.
  return true;
}

void append_new_entry(MenuLines& lines, const MenuAsset& a, Platform) {
  lines.push_back(make_line("\r\n"));
  MenuLine start = make_line("LABEL   " + entry_label(a.cls, a.head) + "\r\n");
  // Confirmed at once so the apply pass keeps it; 99 is a placeholder that number_menu_lines
  // overwrites, since "^ 99)" matches kRxNumbered.
  start.mark = kMarkConfirmed;
  lines.push_back(std::move(start));
  lines.push_back(make_line(strprintf("   menu label   ^ %2d) %s, %s\r\n", 99,
                                      a.name.empty() ? "Product ?" : a.name.c_str(),
                                      a.platform_text.empty() ? "Platform ?" : a.platform_text.c_str())));
  if (a.cls == AssetClass::NwaPxe) {
    lines.push_back(make_line("   kernel       " + a.pxe.kernel + "\r\n"));
    lines.push_back(make_line("   append       " + a.pxe.append + "\r\n"));
    if (!a.pxe.ipappend.empty()) lines.push_back(make_line("   ipappend     " + a.pxe.ipappend + "\r\n"));
  } else {
    lines.push_back(make_line("   kernel       pxechn.c32\r\n"));
    lines.push_back(make_line("   append       ::" + a.boot_path + "\r\n"));
  }
}

// Rewrites the lines of an existing NWA_PXE entry from its asset file's records.
void refresh_pxe_entry(MenuLines& lines, size_t start, const MenuAsset& a) {
  const char* name = a.name.empty() ? "Product ?" : a.name.c_str();
  const char* platform = a.platform_text.empty() ? "Platform ?" : a.platform_text.c_str();
  // put rewrites the entry's first line matching pattern, keeping its indentation, or inserts a
  // line indented by three spaces right after insert_after. The end is recomputed on each call
  // because an earlier insert shifts it. The returned index chains the calls, so missing lines are
  // added in the order label, kernel, append, ipappend.
  auto put = [&](const char* pattern, size_t insert_after, const std::function<std::string(const std::string&)>& text) {
    size_t end = entry_end(lines, start);
    size_t at = find_in(lines, start + 1, end, pattern);
    if (at < end) {
      lines[at] = make_line(text(indentation(lines[at].text)));
      return at;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_after + 1), make_line(text("   ")));
    return insert_after + 1;
  };
  const size_t label = put(kRxLabelPrefix, start, [&](const std::string& ind) {
    return strprintf("%smenu label   ^ %2d) %s, %s\r\n", ind.c_str(), 99, name, platform);
  });
  const size_t kernel = put(kRxKernel, label, [&](const std::string& ind) {
    return ind + "kernel\t" + a.pxe.kernel + "\r\n";
  });
  const size_t append = put(kRxAppend, kernel, [&](const std::string& ind) {
    return ind + "append\t" + a.pxe.append + "\r\n";
  });
  // An empty ipappend record leaves any existing IPAPPEND line as it is.
  if (!a.pxe.ipappend.empty()) {
    put(kRxIpappend, append, [&](const std::string& ind) {
      return ind + "ipappend     " + a.pxe.ipappend + "\r\n";
    });
  }
}

// Writes hotkey over an existing hotkey or at the end of the prefix; false when the line has
// a caret without a number and is left alone.
bool renumber(std::string& line, const std::string& hotkey, const char* numbered, const char* number,
              const char* caret, const char* prefix, bool upper_rest, bool* changed) {
  RegexMatch m;
  size_t after = 0;
  if (regex_search(numbered, line)) {
    RegexMatch p;
    regex_search(prefix, line, &p);
    const Regex rx(number);
    // The hotkey is searched only from the end of the prefix, and whatever width the old one had,
    // the new one replaces it.
    if (!rx.search(line, &m, p.end)) return false;
    line.replace(m.begin, m.end - m.begin, hotkey);
    after = m.begin + hotkey.size();
  } else if (regex_search(caret, line)) {
    *changed = false;
    // A caret with no number after it is left unchanged and does not count as numbered.
    return true;
  } else {
    // Unnumbered: "menu label Foo" with "^  1)" first becomes "menu label ^  1)Foo", and the next
    // step adds the space.
    if (!regex_search(prefix, line, &m)) return false;
    line.insert(m.end, hotkey);
    after = m.end + hotkey.size();
  }
  // A space is added only when the hotkey is followed by something other than a space, or by
  // nothing.
  if (after >= line.size() || line[after] != ' ') line.insert(after, " ");
  // Only submenu titles are upper-cased from the hotkey on; entry labels keep their case.
  if (upper_rest) {
    for (size_t i = after; i < line.size(); ++i)
      line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  }
  *changed = true;
  return true;
}

}  // namespace

// The first match wins; all patterns anchor at the line start, so a MENU LABEL line never matches
// kRxEntry.
int classify_menu_line(std::string_view line) {
  if (regex_search(kRxEntry, line)) return kLineEntry;
  if (regex_search(kRxLabel, line)) return kLineLabel;
  if (regex_search(kRxBegin, line)) return kLineSubBegin;
  if (regex_search(kRxEnd, line)) return kLineSubEnd;
  if (regex_search(kRxSeparator, line)) return kLineSeparator;
  if (regex_search(kRxTitle, line)) return kLineTitle;
  return kLineOther;
}

MenuLines split_menu_lines(std::string_view file) {
  MenuLines out;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t n = file.find('\n', pos);
    // A last line without LF runs to the file's end: "a\r\nb" splits into "a\r\n" and "b".
    n = (n == std::string_view::npos) ? file.size() - pos : n - pos + 1;
    // A longer line is cut into 5119-byte pieces, each classified on its own; joining still
    // restores the bytes.
    if (n > kMenuLineMax) n = kMenuLineMax;
    out.push_back(make_line(std::string(file.substr(pos, n))));
    pos += n;
  }
  return out;
}

std::string join_menu_lines(const MenuLines& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text;
  return out;
}

std::string entry_label(AssetClass c, std::string_view head) {
  return std::string(class_name(c)) + "\\" + std::string(head) + "\\";
}

bool escape_label(std::string_view label, std::string* out) {
  // The list of the menu patterns, and also * ? | which a Linux directory name may hold.
  static constexpr std::string_view kSpecial = "\\^$()[]{}.+!#&-',`=_*?|";
  std::string s;
  for (char c : label) {
    // The length check runs after every character, so it bounds the escaped text; "a.b" becomes
    // "a\.b", four characters.
    if (kSpecial.find(c) != std::string_view::npos) s += '\\';
    s += c;
    if (s.size() > kEscapedLabelMax) return false;
  }
  *out = std::move(s);
  return true;
}

std::string menu_header(Platform p) {
  // p indexes kPlatformNames directly and must be a valid Platform value.
  const char* name = kPlatformNames[static_cast<int>(p)];
  const std::string hashes(76, '#');
  std::string h;
  h += hashes + "\r\n";
  h += strprintf("# Quilo v3.2.0 multi-OS PXE Boot/Install Menu definition (%s)\r\n", name);
  h += "# Written and kept up to date by the Quilo BINL add-on; (c) the Quilo authors 2024-2026\r\n";
  h += hashes + "\r\n";
  h += "\r\n";
  h += "NOESCAPE           1\r\n";
  h += "PROMPT             0\r\n";
  h += "\r\n";
  h += "F1                 pxequilo.cfg/F1\r\n";
  h += "\r\n";
  h += "menu color title   1;37;44     #FFFFFFFF *\r\n";
  h += "menu color border  37;44       #80FFFFFF #00000000 none\r\n";
  h += "menu color sel     *           #FFFFFFFF #76A1D0FF *\r\n";
  h += "menu color hotsel  1;7;37;40   #FFFFFFFF #76A1D0FF *\r\n";
  h += "menu color tabmsg  37;40       #FFFFFFFF #00000000 *\r\n";
  h += "menu color help    37;40       #FFDDDD00 #00000000 none\r\n";
  h += "\r\n";
  h += "menu margin        4\r\n";
  h += "menu width         78\r\n";
  h += "menu rows          15\r\n";
  h += "\r\n";
  h += "menu helpmsgrow    22\r\n";
  h += "menu helpmsgendrow 24\r\n";
  h += "menu tabmsgrow     21\r\n";
  h += "\r\n";
  h += strprintf("menu title         Quilo v3.2.0 multi-OS PXE Boot/Install Menu (%s)\r\n", name);
  h += "menu notabmsg      Select an option and press ENTER to boot/install, or F1 for Help\r\n";
  h += "\r\n";
  return h;
}

std::string created_entry(const MenuAsset& a, int number, bool first_entry) {
  const std::string label = entry_label(a.cls, a.head);
  const char* name = a.name.empty() ? "Product ?" : a.name.c_str();
  const char* platform = a.platform_text.empty() ? "Platform ?" : a.platform_text.c_str();
  if (a.cls == AssetClass::NwaPxe) {
    std::string ip;
    if (!a.pxe.ipappend.empty()) ip = "   ipappend     " + a.pxe.ipappend + "\r\n";
    return strprintf("\r\nLABEL   %s\r\n   menu label   ^ %2d) %s, %s\r\n   kernel       %s\r\n   append       %s\r\n",
                     label.c_str(), number, name, platform, a.pxe.kernel.c_str(), a.pxe.append.c_str()) +
           ip;
  }
  // Only the first entry written can carry the default line, and an NWA_PXE entry never does;
  // WIA_RIS spells it with spaces, WIA_WDS with tabs.
  const char* default_line = "";
  if (first_entry)
    default_line = a.cls == AssetClass::WiaRis ? "   menu         default\r\n" : "   menu\t\tdefault\r\n";
  // Debian's syslinux 6 chains PXE boot programs from pxechn.c32 on every platform.
  return strprintf("\r\nLABEL   %s\r\n   menu label   ^ %2d) %s, %s\r\n%s   kernel       %s\r\n   append       ::%s\r\n",
                   label.c_str(), number, name, platform, default_line, "pxechn.c32", a.boot_path.c_str());
}

std::string create_menu_text(Platform p, const std::vector<MenuAsset>& assets, int* count) {
  std::string text = menu_header(p);
  int n = 0;
  for (const auto& a : assets) {
    // n counts written entries only, so numbers stay consecutive: assets off, listed, listed give
    // entries 1 and 2.
    if (a.off || !a.listed) continue;
    if (a.cls == AssetClass::WiaRis && p != Platform::Bios) continue;
    text += created_entry(a, n + 1, n == 0);
    ++n;
  }
  if (count) *count = n;
  return text;
}

bool update_old_title(MenuLines& lines) {
  bool changed = false;
  for (auto& l : lines) {
    if (l.kind == kLineTitle && regex_search(kRxOldTitle, l.text)) {
      // The whole line, indentation included, becomes the fixed current title.
      l = make_line(kCurrentTitle);
      changed = true;
    }
  }
  return changed;
}

int edit_menu_lines(MenuLines& lines, const std::vector<MenuAsset>& assets) {
  // First pass: every mark is cleared, then each LABEL line becomes kMarkUser, or kMarkAsset when
  // it names an asset class.
  for (auto& l : lines) {
    l.mark = kMarkNone;
    if (l.kind != kLineEntry) continue;
    l.mark = kMarkUser;
    for (const char* rx : kRxAssetEntry)
      if (regex_search(rx, l.text)) l.mark = kMarkAsset;
  }
  for (const auto& a : assets) {
    size_t at = std::string::npos;
    if (a.off) {
      // A switched-off head is looked up under its name without the four-character off_ prefix; an
      // unfound entry is simply skipped.
      if (!find_entry(lines, entry_label(a.cls, std::string_view(a.head).substr(4)), &at)) return kEditInternal;
      if (at != std::string::npos) lines[at].mark = kMarkOff;
      continue;
    }
    // kEditInternal when the label cannot be escaped or compiled; a listed asset with no entry
    // gets one appended at the list's end.
    if (!find_entry(lines, entry_label(a.cls, a.head), &at)) return kEditInternal;
    if (at == std::string::npos) {
      if (a.listed) append_new_entry(lines, a, Platform::Bios);
      continue;
    }
    if (a.cls != AssetClass::NwaPxe) {
      lines[at].mark = kMarkConfirmed;
      continue;
    }
    // An NWA_PXE entry: its asset file decides.
    if (a.load_failed) return kEditLoad;
    if (!a.has_file || a.bad_format) {
      // No usable records: a vanished asset goes, a damaged file keeps what the menu has.
      if (a.bad_format) lines[at].mark = kMarkConfirmed;
      continue;
    }
    // A file without the fresh flag keeps the menu's lines. A fresh file with an empty kernel
    // record leaves kMarkAsset, so the entry is erased.
    if (!a.fresh) {
      lines[at].mark = kMarkConfirmed;
    } else if (!a.pxe.kernel.empty()) {
      lines[at].mark = kMarkConfirmed;
      refresh_pxe_entry(lines, at, a);
    }
  }
  // Apply the marks in list order.
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].kind != kLineEntry) {
      ++i;
      continue;
    }
    const size_t end = entry_end(lines, i);
    const int mark = lines[i].mark;
    if (mark == kMarkAsset) {
      // Trailing blank and comment lines go with the entry; i stays put because the next entry has
      // moved to it.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(end));
      continue;
    }
    // Only the first MENU HIDE line of the entry is considered.
    const size_t hide = find_in(lines, i + 1, end, kRxHide);
    if (mark == kMarkConfirmed && hide < end) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(hide));
      i = entry_end(lines, i);
      continue;
    }
    if (mark == kMarkOff && hide == end) {
      // The end is recomputed after the insert because the entry has grown by one line.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i + 1), make_line("   menu hide\r\n"));
      i = entry_end(lines, i);
      continue;
    }
    i = end;
  }
  // On kEditFailed the lines may already be partly renumbered.
  return number_menu_lines(lines) ? kEditOk : kEditFailed;
}

bool number_menu_lines(MenuLines& lines) {
  // Per level: submenus lettered, labels numbered, and whether a LABEL has appeared yet, so MENU
  // LABEL lines before the first entry take no number.
  struct Level {
    int letters = 0;
    int entries = 0;
    bool inside = false;
  };
  std::vector<Level> levels(1);
  // Set by a switched-off entry and cleared by the next other one, so a hidden entry's label takes
  // no number and the rest close up: on, off, on gives 1, none, 2.
  bool switched_off = false;
  for (auto& l : lines) {
    Level& here = levels.back();
    switch (l.kind) {
      case kLineSubBegin: {
        std::string hotkey = "^  A)";
        // Past Z the letter is a placeholder, and a line that would take it fails below; working
        // on a copy leaves l.text untouched on failure.
        hotkey[3] = static_cast<char>('A' + (here.letters < 26 ? here.letters : 0));
        bool changed = false;
        std::string text = l.text;
        if (!renumber(text, hotkey, kRxSubLettered, kRxSubLetter, kRxSubCaret, kRxSubPrefix, true, &changed))
          return false;
        if (changed) {
          if (here.letters >= 26) return false;
          l.text = std::move(text);
          ++here.letters;
        }
        // Every MENU BEGIN opens a level, even one whose line is left alone; a MENU END at the
        // root is ignored.
        if (levels.size() >= kMaxDepth) return false;
        levels.emplace_back();
        break;
      }
      case kLineSubEnd:
        if (levels.size() > 1) levels.pop_back();
        break;
      case kLineEntry:
        if (l.mark == kMarkOff) {
          switched_off = true;
        } else {
          here.inside = true;
          switched_off = false;
        }
        break;
      case kLineLabel:
        if (here.inside && !switched_off) {
          bool changed = false;
          // The 7th numbered label at a level gets "^  7)", the number printed in two columns.
          if (!renumber(l.text, strprintf("^ %2d)", here.entries + 1), kRxNumbered, kRxNumber, kRxCaret,
                        kRxLabelPrefix, false, &changed))
            return false;
          if (changed) ++here.entries;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace quilo::binl
