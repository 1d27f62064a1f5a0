/*
 * Writes boot configuration stores as registry hives through StoreWriter, a wrapper over
 * HiveWriter. create makes the hive and its Objects key. Each object call starts a new object, and
 * the element calls that follow go into that object's Elements key. finish commits and closes.
 * build_asset_store writes one boot manager, one loader and ramdisk options. build_menu_store
 * reads a menu file, turns its usable WIA_WDS entries into numbered loaders, and lists them under
 * the boot manager. Text becomes UTF-16LE through utf16le.
 */
#include "binl/bcd_store.h"

#include <cstdio>

#include "binl/binl_files.h"
#include "binl/bm_stylesheet.h"
#include "binl/menu_lines.h"
#include "platform/bytes.h"
#include "platform/find_data.h"
#include "formats/hive_file.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "formats/wim_image.h"

namespace quilo::binl {
namespace {

constexpr char kBootManagerGuid[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr char kAssetLoaderGuid[] = "{05c7723b-f767-4747-9817-1bc45593c778}";
constexpr char kRamdiskOptionsGuid[] = "{ae5534e0-a924-466c-b836-758539a3ee3a}";
constexpr uint8_t kRamdiskOptionsBinary[16] = {0xE0, 0x34, 0x55, 0xAE, 0x24, 0xA9, 0x6C, 0x46,
                                               0xB8, 0x36, 0x75, 0x85, 0x39, 0xA3, 0xEE, 0x3A};
constexpr uint32_t kTypeBootManager = 0x10100002;
constexpr uint32_t kTypeLoader = 0x10200003;
constexpr uint32_t kTypeRamdiskOptions = 0x30000000;

constexpr char kDefaultMenuTitle[] = "Quilo v3.2.0 multi-OS PXE Boot/Install EFI Menu";
constexpr size_t kMaxMenuLoaders = 99;
constexpr char kCentralSdi[] = "\\BM\\MICROSOFT\\boot.sdi";

constexpr char kWdsLabel[] = "^[ \\t]*(?i)LABEL[ \\t]+(?i)WIA_WDS\\\\";
constexpr char kHideLine[] = "^[ \\t]*(?i)MENU[ \\t]+(?i)HIDE[ \\t]*\\r\\n";
constexpr char kNumberedHotkey[] = "^[ \\t]*(?i)MENU[ \\t]+(?i)LABEL[ \\t]+\\^[ ]*\\d{1,3}\\)";
constexpr char kBareHotkey[] = "^[ \\t]*(?i)MENU[ \\t]+(?i)LABEL[ \\t]+\\^ ";
constexpr char kMenuLabel[] = "^[ \\t]*(?i)MENU[ \\t]+(?i)LABEL[ \\t]+";
constexpr char kMenuTitle[] = "^[ \\t]*(?i)MENU[ \\t]+(?i)TITLE[ \\t]+";

std::vector<uint8_t> integer_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  ByteWriter(b).u64le(v);
  return b;
}

std::vector<uint8_t> string_bytes(std::string_view s) {
  std::vector<uint8_t> b = utf16le(s);
  b.insert(b.end(), {0, 0});
  return b;
}

// A multi-string: each GUID as a terminated UTF-16LE string, then two more zero bytes ending the
// list. An empty list is just those two bytes.
std::vector<uint8_t> object_list_bytes(const std::vector<std::string>& guids) {
  std::vector<uint8_t> b;
  for (const std::string& g : guids) {
    const std::vector<uint8_t> s = string_bytes(g);
    b.insert(b.end(), s.begin(), s.end());
  }
  b.insert(b.end(), {0, 0});
  return b;
}

// The line without its CR LF (or LF).
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The character at s[i]: its code point and byte length. A byte that starts no valid UTF-8
// sequence (stray, cut, overlong, surrogate, above U+10FFFF) is one character of its own value.
uint32_t next_character(std::string_view s, size_t i, size_t* length) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  size_t len = 1;
  uint32_t cp = c;
  // The lead byte selects the sequence length and its payload bits. Lead bytes C0, C1 and F5 and
  // above stay one-byte characters, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  // A sequence cut off by the end of s is not valid, so its lead byte stands alone and the bytes
  // after it are read afresh.
  bool valid = len > 1 && i + len <= s.size();
  for (size_t k = 1; valid && k < len; ++k) {
    const uint8_t t = static_cast<uint8_t>(s[i + k]);
    valid = (t & 0xC0) == 0x80;
    cp = (cp << 6) | (t & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are rejected here;
  // two-byte overlongs are already excluded by starting at C2. For example, E0 80 80 decodes to 0,
  // is rejected, and yields the byte E0 as U+00E0 with length 1.
  if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
    valid = false;
  *length = valid ? len : 1;
  return valid ? cp : c;
}

// The number of characters of s (as utf16le() reads them) in *characters, and the byte length
// of its first max characters.
size_t utf8_prefix(std::string_view s, size_t max, size_t* characters) {
  size_t i = 0, n = 0, cut = s.size();
  while (i < s.size()) {
    if (n == max) cut = i;
    size_t len = 1;
    next_character(s, i, &len);
    i += len;
    ++n;
  }
  *characters = n;
  // For s = "abcdef" and max 4, cut is 4 and six characters are reported. With max 6 or more, the
  // whole length is returned.
  return n > max ? cut : s.size();
}

// One store being written through libhivex.
class StoreWriter {
 public:
  // The empty hive at path, reopened, with Objects, Description and KeyName.
  bool create(const std::string& path) {
    // create must come before any object call. If it fails, ok_ stays false, so the set_value
    // calls that follow are skipped by their short-circuit.
    if (!write_empty_hive(path, kStoreName, filetime_now()) || !hive_.open(path)) return false;
    const size_t root = hive_.root();
    objects_ = hive_.add_child(root, "Objects");
    const size_t description = hive_.add_child(root, "Description");
    static constexpr char kKeyName[] = "BCD00000001";
    std::vector<uint8_t> name = utf16le(kKeyName);
    // KeyName ends in four zero bytes, two UTF-16 NUL units, where string_bytes adds only one.
    name.insert(name.end(), {0, 0, 0, 0});
    ok_ = objects_ != 0 && hive_.set_value(description, "KeyName", kRegSz, name);
    return ok_;
  }

  // A new object; its Elements key receives the elements that follow.
  void object(const std::string& guid, uint32_t type) {
    const size_t node = hive_.add_child(objects_, guid);
    const size_t description = hive_.add_child(node, "Description");
    std::vector<uint8_t> t(4);
    ByteWriter(t).u32le(type);
    ok_ = ok_ && hive_.set_value(description, "Type", kRegDword, t);
    // Every element call from here on lands under this object's Elements key until the next object
    // call, so elements must directly follow their object.
    elements_ = hive_.add_child(node, "Elements");
    ok_ = ok_ && elements_ != 0;
  }

  void element(uint32_t id, uint32_t type, const std::vector<uint8_t>& data) {
    // Each element is a subkey named by its ID in upper-case hex; for example, 0x12000004 gives
    // 12000004.
    const size_t node = hive_.add_child(elements_, strprintf("%X", id));
    ok_ = ok_ && hive_.set_value(node, "Element", type, data);
  }
  void string(uint32_t id, std::string_view s) { element(id, kRegSz, string_bytes(s)); }
  void integer(uint32_t id, uint64_t v) { element(id, kRegBinary, integer_bytes(v)); }
  void boolean(uint32_t id, bool v) { element(id, kRegBinary, {static_cast<uint8_t>(v ? 1 : 0)}); }
  void objects(uint32_t id, const std::vector<std::string>& guids) {
    element(id, kRegMultiSz, object_list_bytes(guids));
  }
  void device(uint32_t id, const std::vector<uint8_t>& blob) { element(id, kRegBinary, blob); }

  void loader(const std::string& guid, std::string_view description, const std::string& wim_path,
              const std::string& load_options, bool menu_store) {
    object(guid, kTypeLoader);
    string(0x12000004, description);
    string(0x22000002, "\\Windows");
    boolean(0x26000010, true);
    boolean(0x26000022, true);
    string(0x12000030, load_options);
    const std::vector<uint8_t> blob = ramdisk_device_blob(wim_path);
    device(0x11000001, blob);
    device(0x21000001, blob);
    if (menu_store) boolean(0x16000040, false);
  }

  void ramdisk_options(const std::string& sdi_path, bool asset_store) {
    object(kRamdiskOptionsGuid, kTypeRamdiskOptions);
    integer(0x35000008, 64);
    if (asset_store) string(0x12000004, "Ramdisk Options");
    string(0x32000004, sdi_path);
    device(0x31000003, boot_device_blob());
  }

  // Writes the hive back to its file and closes it.
  bool finish() {
    // close runs even when commit is skipped or fails, so the hive is closed in every case; the
    // result needs both calls to succeed.
    const bool committed = ok_ && hive_.commit();
    return hive_.close() && committed;
  }

 private:
  HiveWriter hive_;
  size_t objects_ = 0;
  size_t elements_ = 0;
  bool ok_ = false;
};

std::string parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The boot image of a WIA_WDS head directory as a menu store boots it: the edited
// QuiloBoot.wim, else the edited copy of a stand-alone WIM, else the head's own WIM.
// Gives the path relative to the TFTP root (for the store) and on disk.
bool head_wim(const std::string& root, const std::string& head, std::string* store_path,
              std::string* disk_path) {
  const std::string rel = "WIA_WDS\\" + head;
  const std::string edited = below(root, rel + "\\_QUILO_\\boot\\QuiloBoot.wim");
  if (file_exists(edited)) {
    *store_path = "\\" + rel + "\\_QUILO_\\boot\\QuiloBoot.wim";
    *disk_path = edited;
    return true;
  }
  const std::string dir = below(root, rel);
  // The first entry whose name ends in wim (case-insensitive) ends the search, even when
  // sources\boot.wim also exists.
  for (const FindRecord& r : find_entries(dir, "*")) {
    if (r.directory() || r.name.size() < 3 || !iequals(std::string_view(r.name).substr(r.name.size() - 3), "wim"))
      continue;
    const std::string copy = below(root, rel + "\\_QUILO_\\boot\\Quilo" + r.name);
    if (file_exists(copy)) {
      *store_path = "\\" + rel + "\\_QUILO_\\boot\\Quilo" + r.name;
      *disk_path = copy;
    } else {
      *store_path = "\\" + rel + "\\" + r.name;
      *disk_path = dir + "/" + r.name;
    }
    return true;
  }
  const std::string boot = below(root, rel + "\\sources\\boot.wim");
  if (file_exists(boot)) {
    *store_path = "\\" + rel + "\\sources\\boot.wim";
    *disk_path = boot;
    return true;
  }
  return false;
}

}  // namespace

std::string share_option_text(std::string_view computer, std::string_view head) {
  return "QUILO_WIA_PATH=\\\\" + std::string(computer) + "\\WIA_WDS_SHARE\\" + std::string(head);
}

std::vector<uint8_t> utf16le(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(2 * s.size());
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = next_character(s, i, &len);
    i += len;
    // Code points from U+10000 become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, giving the units D83D and DE00. Bytes that start no valid sequence come out as a
    // unit of their own value.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The blob is n2 + 142 bytes: the 16 bytes of kRamdiskOptionsBinary, fixed fields at 20 to 27, 32
// to 35 and 56 to 83, zeros up to 140, then the path and a two-byte zero terminator. Two length
// fields grow with the path. For example, a 10-character path gives n2 = 20, lengths 146 and 106,
// and a 162-byte blob.
std::vector<uint8_t> ramdisk_device_blob(std::string_view wim_path) {
  const std::vector<uint8_t> path = utf16le(wim_path);
  const uint32_t n2 = static_cast<uint32_t>(path.size());  // 2n
  std::vector<uint8_t> blob(n2 + 142, 0);
  ByteWriter w(blob);
  w.bytes(kRamdiskOptionsBinary, 16);
  w.seek(20);
  w.u32le(1);
  w.u32le(n2 + 126);
  w.seek(32);
  w.u32le(3);
  w.seek(56);
  w.u32le(1);
  w.u32le(n2 + 86);
  w.u32le(5);
  w.u64le(5);
  w.u64le(72);
  w.seek(140);
  w.bytes(path.data(), path.size());
  return blob;
}

// 88 bytes, zero except for the 64-bit values 5 and 72 at offsets 16 and 24: the same pair the
// ramdisk blob holds at offsets 68 and 76.
std::vector<uint8_t> boot_device_blob() {
  std::vector<uint8_t> blob(88, 0);
  ByteWriter w(blob);
  w.seek(16);
  w.u64le(5);
  w.u64le(72);
  return blob;
}

std::string menu_loader_guid(int number) {
  // The number is printed as two zero-padded digits, so it must stay within 1 to 99; for example,
  // 7 ends the GUID in 07}.
  return strprintf("{5155494C-4F5F-424F-4F54-5F4D454E55%02d}", number);
}

std::string menu_loader_description(int number, std::string_view label) {
  // For example, number 3 gives " 3) " before the label. The text is cut to 63 characters plus
  // "..." only when it exceeds 64, so a 64-character description stays whole and the longest
  // result is 66 characters.
  std::string d = strprintf(" %2d) ", number);
  d.append(label);
  size_t characters = 0;
  const size_t cut = utf8_prefix(d, 63, &characters);
  if (characters > 64) {
    d.resize(cut);
    d += "...";
  }
  return d;
}

bool menu_store_lists(Platform platform, uint32_t processor) {
  // Only EFI32 with an x86 image or EFI64 with an x64 image is listed; any other pairing gives
  // false.
  return (platform == Platform::Efi32 && processor == kProcX86) ||
         (platform == Platform::Efi64 && processor == kProcX64);
}

std::vector<MenuStoreEntry> menu_store_entries(std::string_view menu_file) {
  const MenuLines lines = split_menu_lines(menu_file);
  std::vector<MenuStoreEntry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    RegexMatch m;
    if (lines[i].kind != kLineEntry || !regex_match_prefix(kWdsLabel, lines[i].text, &m)) continue;
    // The entry runs to the next entry, submenu start or end, or separator.
    size_t end = i + 1;
    while (end < lines.size() && lines[end].kind != kLineEntry && lines[end].kind != kLineSubBegin &&
           lines[end].kind != kLineSubEnd && lines[end].kind != kLineSeparator)
      ++end;
    const std::string_view rest = without_line_end(std::string_view(lines[i].text).substr(m.end));
    // The head is the text up to the first backslash, blank or line end; for example, "LABEL
    // WIA_WDS\W10\x" gives W10.
    const std::string head(rest.substr(0, rest.find_first_of("\\ \t\r\n")));
    bool hidden = false;
    const MenuLine* label = nullptr;
    for (size_t k = i + 1; k < end; ++k) {
      if (regex_match_prefix(kHideLine, lines[k].text)) hidden = true;
      if (!label && lines[k].kind == kLineLabel) label = &lines[k];
    }
    // i jumps to the entry's last line, so the scan resumes at the line that ended the entry.
    i = end - 1;
    // Only a name that can be a head directory: the label must not lead out of WIA_WDS.
    if (hidden || head.empty() || head == "." || head == ".." || head.find('/') != std::string::npos || !label)
      continue;
    const std::string_view text = without_line_end(label->text);
    RegexMatch h;
    // The hotkey forms are tried first, so their "^", and any number followed by ")", are dropped
    // from the label; plain MENU LABEL is the fallback.
    if (!regex_match_prefix(kNumberedHotkey, text, &h) && !regex_match_prefix(kBareHotkey, text, &h))
      regex_match_prefix(kMenuLabel, text, &h);
    out.push_back({head, std::string(trim(text.substr(h.end), " \t"))});
  }
  return out;
}

std::string menu_store_title(std::string_view menu_file) {
  for (const MenuLine& line : split_menu_lines(menu_file)) {
    RegexMatch m;
    if (line.kind == kLineTitle && regex_match_prefix(kMenuTitle, line.text, &m))
      return std::string(without_line_end(std::string_view(line.text).substr(m.end)));
  }
  return kDefaultMenuTitle;
}

int build_asset_store(const std::string& store_path, const std::string& wim_path,
                      const std::string& load_options, const std::string& sdi_path) {
  // Written whole beside the store and renamed over it, so that a booting client never reads
  // a store in the making.
  const std::string temp = store_path + ".tmp";
  StoreWriter s;
  bool ok = s.create(temp);
  if (ok) {
    s.object(kBootManagerGuid, kTypeBootManager);
    s.integer(0x25000004, 30);
    s.string(0x12000004, "Windows Boot Manager");
    s.objects(0x24000001, {kAssetLoaderGuid});
    s.loader(kAssetLoaderGuid, "Windows PE", wim_path, load_options, false);
    s.ramdisk_options(sdi_path, true);
  }
  ok = s.finish() && ok;
  // Any failure, including a failed rename, removes the temporary file and returns -1, leaving an
  // existing store unchanged.
  if (ok && ::rename(temp.c_str(), store_path.c_str()) == 0) return 0;
  remove_file(temp);
  return -1;
}

int build_menu_store(const MenuStoreInputs& in, bool* stylesheet_failed,
                     const std::function<uint32_t(const std::string&)>& processor_of) {
  if (stylesheet_failed) *stylesheet_failed = false;
  const std::string store_dir = parent_directory(in.store_path);
  const std::string platform_name = last_component(store_dir);
  Platform platform;
  // The platform comes from the store's parent directory name, so .../EFI64/BCD gives EFI64. Any
  // other directory returns 0 without writing anything.
  if (iequals(platform_name, "EFI32"))
    platform = Platform::Efi32;
  else if (iequals(platform_name, "EFI64"))
    platform = Platform::Efi64;
  else
    return 0;

  std::vector<uint8_t> menu;
  if (!read_file(in.menu_path, &menu)) return -1;
  const std::string_view menu_text(reinterpret_cast<const char*>(menu.data()), menu.size());
  const std::string title = menu_store_title(menu_text);

  const std::string temp = in.temp_dir + (platform == Platform::Efi32 ? "/bcd_x86" : "/bcd_x64");
  StoreWriter s;
  bool ok = s.create(temp);
  std::vector<std::string> order;
  if (ok) {
    s.ramdisk_options(kCentralSdi, false);
    for (const MenuStoreEntry& e : menu_store_entries(menu_text)) {
      // The loader number is the GUID's last two digits: a hundredth would make no GUID.
      if (order.size() == kMaxMenuLoaders) break;
      // An entry is listed only when its head has _QUILO_\bootmgfw.efi, a boot image that head_wim
      // can find, and an image processor matching the platform. Skipped entries take no number, so
      // the numbers stay consecutive.
      if (!file_exists(below(in.root, "WIA_WDS\\" + e.head + "\\_QUILO_\\bootmgfw.efi"))) continue;
      std::string wim, wim_on_disk;
      if (!head_wim(in.root, e.head, &wim, &wim_on_disk)) continue;
      if (!menu_store_lists(platform, processor_of(wim_on_disk))) continue;
      const int number = static_cast<int>(order.size()) + 1;
      order.push_back(menu_loader_guid(number));
      s.loader(order.back(), menu_loader_description(number, e.label), wim,
               share_option_text(in.computer, e.head), true);
    }
    s.object(kBootManagerGuid, kTypeBootManager);
    s.integer(0x25000004, 0);
    s.boolean(0x26000020, true);
    s.string(0x12000004, title);
    s.objects(0x24000001, order);
    s.boolean(0x16000048, true);
    s.integer(0x15000052, 0);
  }
  ok = s.finish() && ok;
  if (!ok) {
    remove_file(temp);
    return -1;
  }
  // Unlike build_asset_store, the store is overwritten by copying, after any existing store is
  // first copied to .bak.
  if (file_exists(in.store_path)) copy_file(in.store_path, in.store_path + ".bak");
  ok = copy_file(temp, in.store_path);
  remove_file(temp);
  if (!ok) return -1;

  // Only boot-manager mode 2 edits the stylesheet of the bootmgfw.efi beside the store, and only
  // when that file exists. A failure there is reported through stylesheet_failed after the store
  // is already written.
  if (in.bm_mode == 2) {
    const std::string working = below(store_dir, "bootmgfw.efi");
    if (file_exists(working) && edit_stylesheet(working, title, platform) != 0) {
      if (stylesheet_failed) *stylesheet_failed = true;
      return -1;
    }
  }
  return 0;
}

int build_menu_store(const MenuStoreInputs& in, bool* stylesheet_failed) {
  // Takes each image's processor from wim_boot_processor; the other overload lets the caller
  // supply it.
  return build_menu_store(in, stylesheet_failed, wim_boot_processor);
}

}  // namespace quilo::binl
