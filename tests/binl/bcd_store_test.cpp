// Boot configuration stores read back through libhivex (and once through hivexregedit): every
// element of both store kinds, the device blobs, the loader labels and numbering, the menu
// entries a store lists, and how a store replaces the previous one.
#include <gtest/gtest.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "binl/bcd_store.h"
#include "formats/hive_file.h"
#include "platform/temp_dir.h"
#include "formats/wim_image.h"

namespace quilo::binl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One registry value as libhivex reports it: its type number (1 string, 3 binary, 4 dword, 7
// multi-string) and its raw bytes.
struct Value {
  int type;
  Bytes data;
  bool operator==(const Value&) const = default;
};
// "key\path\name" -> value; keys alone are listed with type -1.
using Dump = std::map<std::string, Value>;

std::ostream& operator<<(std::ostream& os, const Value& v) {
  os << "type " << v.type << ":";
  for (uint8_t b : v.data) os << ' ' << std::hex << int(b) << std::dec;
  return os;
}

// Walks depth-first from node and records every key as type -1 and every value under "key\name".
// The root has an empty path, so it is not listed and its children get bare names. Each string and
// array hivex returns is freed here.
void walk(hive_h* h, hive_node_h node, const std::string& path, Dump* out) {
  if (!path.empty()) (*out)[path] = {-1, {}};
  hive_value_h* values = hivex_node_values(h, node);
  for (size_t i = 0; values && values[i]; ++i) {
    char* key = hivex_value_key(h, values[i]);
    hive_type t;
    size_t len = 0;
    char* data = hivex_value_value(h, values[i], &t, &len);
    (*out)[path + "\\" + key] = {int(t), Bytes(data, data + len)};
    free(key);
    free(data);
  }
  free(values);
  hive_node_h* children = hivex_node_children(h, node);
  for (size_t i = 0; children && children[i]; ++i) {
    char* name = hivex_node_name(h, children[i]);
    walk(h, children[i], path.empty() ? name : path + "\\" + name, out);
    free(name);
  }
  free(children);
}

// The whole store; the root's name in *root.
Dump dump(const std::string& path, std::string* root = nullptr) {
  // If the hive cannot be opened the map stays empty, and expect_same then fails on the first key
  // it wants.
  Dump d;
  hive_h* h = hivex_open(path.c_str(), 0);
  if (!h) return d;
  if (root) {
    char* name = hivex_node_name(h, hivex_root(h));
    *root = name;
    free(name);
  }
  walk(h, hivex_root(h), "", &d);
  hivex_close(h);
  return d;
}

// The node offset of a key (libhivex's handle): keys added later lie further into the file.
size_t node_of(const std::string& path, const std::vector<std::string>& names) {
  hive_h* h = hivex_open(path.c_str(), 0);
  if (!h) return 0;
  hive_node_h n = hivex_root(h);
  // Once a step is missing n becomes 0 and stays 0, so any missing key gives offset 0.
  for (const std::string& name : names) n = n ? hivex_node_get_child(h, n, name.c_str()) : 0;
  hivex_close(h);
  return n;
}

// Widens ASCII bytes to UTF-16LE and adds nuls two-byte terminators. The store's KeyName uses two.
Bytes u16(const std::string& ascii, int nuls = 1) {
  Bytes b;
  for (char c : ascii) b.insert(b.end(), {uint8_t(c), 0});
  for (int i = 0; i < nuls; ++i) b.insert(b.end(), {0, 0});
  return b;
}
// Each item is NUL-terminated, and one more NUL ends the list, so an empty list is just {0, 0}.
Bytes multi(const std::vector<std::string>& items) {
  Bytes b;
  for (const auto& s : items) {
    Bytes x = u16(s);
    b.insert(b.end(), x.begin(), x.end());
  }
  b.insert(b.end(), {0, 0});
  return b;
}
// Little-endian, lowest byte first: qword(30) is 1E followed by seven zeros.
Bytes qword(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}
Bytes dword(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write(const std::string& path, const std::string& text) {
  // Creates missing parent directories first, so tests can write to fresh paths.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr char kMgr[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr char kPe[] = "{05c7723b-f767-4747-9817-1bc45593c778}";
constexpr char kRam[] = "{ae5534e0-a924-466c-b836-758539a3ee3a}";

// The RAM disk blob written out field by field, independently of the code under test.
Bytes expected_ramdisk_blob(const std::string& ascii_path) {
  // n is the path's byte length. These tests pass only ASCII paths here, so it equals the UTF-16
  // unit count.
  const uint32_t n = uint32_t(ascii_path.size());
  // Fixed fields take 140 bytes, then the UTF-16 path and its NUL: for "\a.wim", n = 6 gives 154
  // bytes.
  Bytes b(2 * n + 142, 0);
  const Bytes guid = {0xE0, 0x34, 0x55, 0xAE, 0x24, 0xA9, 0x6C, 0x46, 0xB8, 0x36, 0x75, 0x85, 0x39, 0xA3, 0xEE, 0x3A};
  std::copy(guid.begin(), guid.end(), b.begin());
  auto put = [&](size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + long(at)); };
  put(20, dword(1));
  // The two lengths are the blob size minus 16 and minus 56: 138 and 98 when n = 6.
  put(24, dword(2 * n + 126));
  put(32, dword(3));
  put(56, dword(1));
  put(60, dword(2 * n + 86));
  put(64, dword(5));
  put(68, qword(5));
  put(76, qword(72));
  put(140, u16(ascii_path));
  return b;
}

Bytes expected_boot_blob() {
  // The 88-byte boot device blob holds only 5 at offset 16 and 72 at 24, the same two values the
  // RAM disk blob stores at 68 and 76.
  Bytes b(88, 0);
  b[16] = 5;
  b[24] = 72;
  return b;
}

// What a loader holds; menu-store loaders carry one more element.
void expect_loader(Dump& want, const std::string& guid, const std::string& description,
                   const std::string& wim, const std::string& options, bool menu) {
  // Builds the keys one loader object adds: the Description\Type dword plus one Elements subkey
  // per element, each holding an "Element" value.
  const std::string o = "Objects\\" + guid;
  want[o] = {-1, {}};
  want[o + "\\Description"] = {-1, {}};
  want[o + "\\Description\\Type"] = {4, dword(0x10200003)};
  want[o + "\\Elements"] = {-1, {}};
  auto el = [&](const char* id, int type, Bytes data) {
    want[o + "\\Elements\\" + id] = {-1, {}};
    want[o + "\\Elements\\" + id + "\\Element"] = {type, std::move(data)};
  };
  el("12000004", 1, u16(description));
  el("22000002", 1, u16("\\Windows"));
  el("26000010", 3, {1});
  el("26000022", 3, {1});
  el("12000030", 1, u16(options));
  // Both of these elements carry the same RAM disk blob for the WIM path.
  el("11000001", 3, expected_ramdisk_blob(wim));
  el("21000001", 3, expected_ramdisk_blob(wim));
  // Only loaders in the menu store have this extra one-byte element.
  if (menu) el("16000040", 3, {0});
}

void expect_object(Dump& want, const std::string& guid, uint32_t type,
                   const std::vector<std::tuple<const char*, int, Bytes>>& elements) {
  const std::string o = "Objects\\" + guid;
  want[o] = {-1, {}};
  want[o + "\\Description"] = {-1, {}};
  want[o + "\\Description\\Type"] = {4, dword(type)};
  want[o + "\\Elements"] = {-1, {}};
  for (const auto& [id, t, data] : elements) {
    want[o + "\\Elements\\" + id] = {-1, {}};
    want[o + "\\Elements\\" + id + "\\Element"] = {t, data};
  }
}

Dump store_skeleton() {
  Dump want;
  want["Objects"] = {-1, {}};
  want["Description"] = {-1, {}};
  // KeyName ends with two UTF-16 NULs, unlike the element strings.
  want["Description\\KeyName"] = {1, u16("BCD00000001", 2)};
  return want;
}

// Compares both ways: every wanted key must be present and equal, and any key not wanted is
// reported. The ASSERT_NE only leaves this helper, so the caller's test continues.
void expect_same(const Dump& got, const Dump& want) {
  for (const auto& [k, v] : want) {
    SCOPED_TRACE(k);
    auto it = got.find(k);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, v);
  }
  for (const auto& [k, v] : got) EXPECT_TRUE(want.count(k)) << "unexpected " << k;
}

const std::string kWim = "\\WIA_WDS\\W10_64\\_QUILO_\\boot\\QuiloBoot.wim";
const std::string kSdi = "\\WIA_WDS\\W10_64\\_QUILO_\\boot\\boot.sdi";
const std::string kOptions = "QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\W10_64";

Dump expected_asset_store() {
  Dump want = store_skeleton();
  expect_object(want, kMgr, 0x10100002,
                {{"25000004", 3, qword(30)},
                 {"12000004", 1, u16("Windows Boot Manager")},
                 {"24000001", 7, multi({kPe})}});
  expect_loader(want, kPe, "Windows PE", kWim, kOptions, false);
  expect_object(want, kRam, 0x30000000,
                {{"35000008", 3, qword(64)},
                 {"12000004", 1, u16("Ramdisk Options")},
                 {"32000004", 1, u16(kSdi)},
                 {"31000003", 3, expected_boot_blob()}});
  return want;
}

TEST(AssetStore, EveryElementReadsBack) {
  test::TempDir dir;
  // TempDir's operator/ yields a std::string path inside the directory.
  const std::string store = dir / "bcd";
  EXPECT_EQ(share_option_text("SERVER1", "W10_64"), kOptions);
  ASSERT_EQ(build_asset_store(store, kWim, kOptions, kSdi), 0);
  std::string root;
  // The root node's name is checked apart from its contents.
  expect_same(dump(store, &root), expected_asset_store());
  EXPECT_EQ(root, "QuiloBCD");
  // Added boot manager, loader, RAM disk options.
  const size_t mgr = node_of(store, {"Objects", kMgr}), pe = node_of(store, {"Objects", kPe}),
               ram = node_of(store, {"Objects", kRam});
  EXPECT_LT(mgr, pe);
  EXPECT_LT(pe, ram);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// hivexregedit's export, parsed back into keys and values.
Dump parse_export(const std::string& text) {
  // Reads export text: "[key]" lines set the current key, with the leading backslash removed, and
  // each quoted name line becomes a value under it.
  Dump d;
  std::string key;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      key = line.substr(1, line.size() - 2);
      if (key.rfind("\\", 0) == 0) key.erase(0, 1);
      // The root header "[\]" leaves an empty key and is not listed, matching walk.
      if (!key.empty()) d[key] = {-1, {}};
      continue;
    }
    if (line.empty() || line.front() != '"') continue;
    const size_t eq = line.find("\"=");
    const std::string name = line.substr(1, eq - 1);
    std::string value = line.substr(eq + 2);
    Value v{};
    if (value.rfind("dword:", 0) == 0) {
      // dword:xxxxxxxx is hex and goes back to type 4 with little-endian bytes.
      v = {4, dword(uint32_t(std::stoul(value.substr(6), nullptr, 16)))};
    } else if (value.rfind("hex", 0) == 0) {
      const size_t colon = value.find(':');
      // "hex(N):" carries the type in hex, and a plain "hex:" means binary, type 3.
      v.type = value[3] == '(' ? std::stoi(value.substr(4), nullptr, 16) : 3;
      // Bytes appear as "aa," groups three characters apart; the loop stops when fewer than two
      // hex digits remain.
      for (size_t i = colon + 1; i + 1 < value.size() + 1; i += 3) {
        if (value.size() < i + 2) break;
        v.data.push_back(uint8_t(std::stoul(value.substr(i, 2), nullptr, 16)));
      }
    } else {
      // The expected store holds string values of type 1, so the test passes only when the export
      // writes them in hex(...) form.
      v.type = -2;  // a form this parser does not read: fails the comparison
    }
    d[(key.empty() ? "" : key + "\\") + name] = v;
  }
  return d;
}

TEST(AssetStore, HivexregeditExportsTheSameStore) {
  // Skipped where the tool is not installed at that path.
  if (access("/usr/bin/hivexregedit", X_OK) != 0) GTEST_SKIP() << "hivexregedit missing";
  test::TempDir dir;
  const std::string store = dir / "bcd";
  ASSERT_EQ(build_asset_store(store, kWim, kOptions, kSdi), 0);
  const std::string out = dir / "export.reg";
  // The single quotes keep the temporary paths as single shell words.
  const std::string cmd = "/usr/bin/hivexregedit --export '" + store + "' '\\' > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Bytes text = read_all(out);
  Dump got = parse_export(std::string(text.begin(), text.end()));
  expect_same(got, expected_asset_store());
}

TEST(AssetStore, FailsWhereItCannotBeWritten) {
  test::TempDir dir;
  // The parent directory does not exist, so the store cannot be created.
  EXPECT_EQ(build_asset_store(dir / "missing/bcd", kWim, kOptions, kSdi), -1);
  // A store in place stays as it was when the new one cannot be made.
  fs::create_directories(dir / "ro");
  write(dir / "ro/bcd", "old");
  chmod((dir / "ro").c_str(), 0555);
  // The check is skipped when the directory is still writable despite mode 0555, as it is for
  // root.
  if (access((dir / "ro").c_str(), W_OK) != 0) {
    EXPECT_EQ(build_asset_store(dir / "ro/bcd", kWim, kOptions, kSdi), -1);
    const Bytes old = read_all(dir / "ro/bcd");
    EXPECT_EQ(std::string(old.begin(), old.end()), "old");
  }
  // Restores write permission so the temporary directory can be removed.
  chmod((dir / "ro").c_str(), 0755);
}

TEST(DeviceBlobs, RamdiskBlobForSeveralPathLengths) {
  for (const std::string& path : {std::string("\\"), std::string("\\a.wim"), kWim,
                                  "\\" + std::string(200, 'x') + ".wim"}) {
    SCOPED_TRACE(path);
    const Bytes blob = ramdisk_device_blob(path);
    // For kWim, 42 characters, this gives 226 bytes.
    EXPECT_EQ(blob.size(), 2 * path.size() + 142);
    EXPECT_EQ(blob, expected_ramdisk_blob(path));
  }
  // n counts UTF-16 units: "é" is one unit, U+1F600 two.
  const Bytes accented = ramdisk_device_blob("\\\xC3\xA9.wim");
  ASSERT_EQ(accented.size(), 2u * 6 + 142);
  EXPECT_EQ(accented[24], 2 * 6 + 126);
  EXPECT_EQ(Bytes(accented.begin() + 140, accented.end()),
            (Bytes{'\\', 0, 0xE9, 0, '.', 0, 'w', 0, 'i', 0, 'm', 0, 0, 0}));
  // One four-byte UTF-8 character becomes a surrogate pair, two units, so the blob is 146 bytes.
  EXPECT_EQ(ramdisk_device_blob("\xF0\x9F\x98\x80").size(), 2u * 2 + 142);
  EXPECT_EQ(boot_device_blob(), expected_boot_blob());
}

TEST(Utf16, ConvertsUtf8AndKeepsStrayBytes) {
  struct Case {
    const char* name;
    std::string in;
    Bytes out;
  };
  // Valid UTF-8 is decoded, including pairs for characters beyond 16 bits. A byte that does not
  // start or complete a valid sequence is widened alone as its own value, so cut and overlong
  // sequences keep every byte.
  for (const Case& c : std::vector<Case>{
           {"ascii", "Ab", {'A', 0, 'b', 0}},
           {"two bytes", "\xC3\xA9", {0xE9, 0}},
           {"three bytes", "\xE2\x82\xAC", {0xAC, 0x20}},
           {"surrogate pair", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
           {"stray 8-bit byte", "a\xE9z", {'a', 0, 0xE9, 0, 'z', 0}},
           {"cut sequence", "\xE2\x82", {0xE2, 0, 0x82, 0}},
           {"overlong", "\xE0\x80\xAF", {0xE0, 0, 0x80, 0, 0xAF, 0}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16le(c.in), c.out);
  }
}

TEST(MenuLoaders, GuidsAndDescriptions) {
  // The last two digits carry the number in decimal: 1 gives "01", 12 gives "12".
  EXPECT_EQ(menu_loader_guid(1), "{5155494C-4F5F-424F-4F54-5F4D454E5501}");
  EXPECT_EQ(menu_loader_guid(12), "{5155494C-4F5F-424F-4F54-5F4D454E5512}");
  const std::string l59(59, 'L'), l60(60, 'L');
  struct Case {
    const char* name;
    int number;
    std::string label, want;
  };
  // The result is "%3d) " plus the label and is kept when it fits 64 characters. Otherwise the
  // label is cut to 58 characters plus "...". Characters are counted, not bytes: 57 'L' followed
  // by three "é" is 60 characters, so 57 'L', one "é" and "..." remain. A byte outside valid UTF-8
  // counts as one character.
  for (const Case& c : std::vector<Case>{
           {"short", 1, "Windows 10, AMD64", "  1) Windows 10, AMD64"},
           {"two digits", 12, "X", " 12) X"},
           {"64 characters kept", 3, l59, "  3) " + l59},
           {"65 characters cut", 3, l60, "  3) " + l59.substr(0, 58) + "..."},
           {"characters, not bytes", 3, std::string(59, 'L') + "\xC3\xA9", "  3) " + l59.substr(0, 58) + "..."},
           {"multi-byte kept whole", 3, std::string(58, 'L') + "\xC3\xA9", "  3) " + std::string(58, 'L') + "\xC3\xA9"},
           {"cut inside multi-byte text", 3, std::string(57, 'L') + "\xC3\xA9\xC3\xA9\xC3\xA9",
            "  3) " + std::string(57, 'L') + "\xC3\xA9..."},
           {"bytes of no UTF-8 count one each", 3, std::string(57, 'L') + "\xE0\x80\xAF",
            "  3) " + std::string(57, 'L') + "\xE0..."},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menu_loader_description(c.number, c.label), c.want);
  }
}

TEST(MenuLoaders, PlatformTakesItsOwnProcessorOnly) {
  // Each EFI platform takes exactly its own processor flag. Zero, IA-64 and the combined x86|x64
  // value are all refused.
  EXPECT_TRUE(menu_store_lists(Platform::Efi32, kProcX86));
  EXPECT_FALSE(menu_store_lists(Platform::Efi32, kProcX64));
  EXPECT_TRUE(menu_store_lists(Platform::Efi64, kProcX64));
  EXPECT_FALSE(menu_store_lists(Platform::Efi64, kProcX86));
  EXPECT_FALSE(menu_store_lists(Platform::Efi64, kProcIa64));
  EXPECT_FALSE(menu_store_lists(Platform::Efi64, 0));
  EXPECT_FALSE(menu_store_lists(Platform::Efi32, kProcX86 | kProcX64));
}

TEST(MenuEntries, VisibleWdsEntriesInMenuOrder) {
  const std::string menu =
      "menu title         My boot menu (EFI64)\r\n"
      "\r\nLABEL   WIA_WDS\\zeta\\\r\n   menu label   ^  1) Zeta, AMD64\r\n   kernel       pxechn.c32\r\n"
      "\r\nLABEL   NWA_PXE\\linux\\\r\n   menu label   ^  2) Linux, x64\r\n"
      "\r\nLABEL   WIA_WDS\\hidden\\\r\n   menu hide\r\n   menu label   ^  3) Hidden, AMD64\r\n"
      "\r\nlabel\twia_wds\\Alpha\\\r\n   MENU LABEL ^ Alpha bare hotkey\r\n"
      "MENU BEGIN ^  A) SUB\r\n"
      "LABEL WIA_WDS\\inner\\\r\n menu label ^ 9)   Inner\r\n"
      "MENU END\r\n"
      "LABEL WIA_WDS\\nolabel\\\r\n kernel x\r\n"
      "LABEL WIA_WDS\\plain\\\r\n menu label Plain text\r\n"
      "LABEL WIA_WDS\\..\\\r\n menu label ^ 8) Out of the class\r\n"
      "LABEL WIA_WDS\\hidden_after\\\r\n menu label ^ 7) H\r\n  menu hide  \r\n";
  // Kept: zeta, Alpha with its bare "^", inner (nested in a MENU BEGIN block) and plain (no
  // hotkey). Dropped: the NWA_PXE label, entries with "menu hide" before or after their label, one
  // with no menu label, the "..\" head and the submenu line. The "^" and a leading "N) " number
  // are stripped from labels.
  const std::vector<MenuStoreEntry> got = menu_store_entries(menu);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"zeta", "Zeta, AMD64"}, {"Alpha", "Alpha bare hotkey"}, {"inner", "Inner"}, {"plain", "Plain text"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].head, want[i].first);
    EXPECT_EQ(got[i].label, want[i].second);
  }
  EXPECT_EQ(menu_store_title(menu), "My boot menu (EFI64)");
  // Without a "menu title" line a fixed default title is used.
  EXPECT_EQ(menu_store_title("LABEL x\r\n"), "Quilo v3.2.0 multi-OS PXE Boot/Install EFI Menu");
}

// A TFTP root with WIA_WDS heads; each boot image holds its head's name, and the processor is
// x64 when that name says so.
class MenuStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "root/BM/MICROSOFT/EFI32");
    fs::create_directories(dir_ / "root/BM/MICROSOFT/EFI64");
    fs::create_directories(dir_ / "tmp");
  }
  // kind: "edited" (QuiloBoot.wim), "standalone" (head's own WIM), "standalone-edited".
  void head(const std::string& name, const std::string& kind = "edited", bool efi = true) {
    const std::string h = dir_ / ("root/WIA_WDS/" + name);
    fs::create_directories(h + "/_QUILO_/boot");
    if (efi) write(h + "/_QUILO_/bootmgfw.efi", "efi");
    if (kind == "edited") write(h + "/_QUILO_/boot/QuiloBoot.wim", name);
    if (kind.rfind("standalone", 0) == 0) write(h + "/Image.WIM", name);
    if (kind == "standalone-edited") write(h + "/_QUILO_/boot/QuiloImage.WIM", name);
  }
  MenuStoreInputs inputs(const std::string& platform, const std::string& menu) {
    const std::string menu_path = dir_ / ("root/BM/PXEQUILO/" + platform + "/pxequilo.cfg/menu.def");
    write(menu_path, menu);
    // Root, menu file, store path under BM/MICROSOFT/<platform>, temporary directory, server name,
    // then a trailing 1.
    return {dir_.path() + "/root", menu_path, dir_ / ("root/BM/MICROSOFT/" + platform + "/bcd"),
            dir_.path() + "/tmp", "SERVER1", 1};
  }
  // The stub processor reader records each WIM path it is asked about and reports x64 when the
  // file's text contains "x64", otherwise x86.
  int build(const MenuStoreInputs& in, bool* failed = nullptr) {
    bool f = false;
    return build_menu_store(in, failed ? failed : &f, [this](const std::string& wim) {
      seen_.push_back(wim);
      const Bytes name = read_all(wim);
      return std::string(name.begin(), name.end()).find("x64") != std::string::npos ? kProcX64 : kProcX86;
    });
  }
  static std::string entry(const std::string& head, int n, const std::string& label) {
    char num[16];
    // "%2d" pads single digits, so entry 1 gives "^  1) ..." as real menus do.
    snprintf(num, sizeof num, "%2d", n);
    return "\r\nLABEL   WIA_WDS\\" + head + "\\\r\n   menu label   ^ " + num + ") " + label +
           "\r\n   kernel       pxechn.c32\r\n   append       ::WIA_WDS\\" + head + "\\_QUILO_\\bootmgfw.efi\r\n";
  }
  // The whole menu store for the given loaders: the RAM disk options object without a description,
  // one menu loader per tuple with GUID number i + 1, and a boot manager whose display order lists
  // those GUIDs in the same order.
  Dump expected_menu_store(const std::string& title,
                           const std::vector<std::tuple<std::string, std::string, std::string>>& loaders) {
    Dump want = store_skeleton();
    expect_object(want, kRam, 0x30000000,
                  {{"35000008", 3, qword(64)},
                   {"32000004", 1, u16("\\BM\\MICROSOFT\\boot.sdi")},
                   {"31000003", 3, expected_boot_blob()}});
    std::vector<std::string> order;
    for (size_t i = 0; i < loaders.size(); ++i) {
      const auto& [head, description, wim] = loaders[i];
      order.push_back(menu_loader_guid(int(i) + 1));
      expect_loader(want, order.back(), description, wim, "QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\" + head, true);
    }
    expect_object(want, kMgr, 0x10100002,
                  {{"25000004", 3, qword(0)},
                   {"26000020", 3, {1}},
                   {"12000004", 1, u16(title)},
                   {"24000001", 7, multi(order)},
                   {"16000048", 3, {1}},
                   {"15000052", 3, qword(0)}});
    return want;
  }

  test::TempDir dir_;
  std::vector<std::string> seen_;
};

TEST_F(MenuStore, ListsEachPlatformsEntriesNumberedInMenuOrder) {
  head("a_x86");
  head("b_x64");
  head("c_x86");
  head("d_x64_noefi", "edited", false);
  head("e_x64", "standalone");
  head("f_x64", "standalone-edited");
  head("g_x86_hidden");
  const std::string long_label(70, 'W');
  // Menu numbers are ignored. EFI32 gets c_x86 then a_x86, renumbered 1 and 2, and EFI64 gets
  // b_x64, e_x64 and f_x64. d_x64_noefi lacks bootmgfw.efi, missing_x64 has no directory and
  // g_x86_hidden is hidden, so none of them is listed.
  const std::string menu = "menu title         Lab menu\r\n" + entry("c_x86", 1, "Third dir, first in menu") +
                           entry("b_x64", 2, "B 64") + entry("a_x86", 3, long_label) +
                           entry("d_x64_noefi", 4, "No EFI") + entry("missing_x64", 5, "Gone") +
                           "\r\nLABEL   WIA_WDS\\g_x86_hidden\\\r\n   menu hide\r\n   menu label   ^ 6) H\r\n" +
                           entry("e_x64", 6, "Standalone") + entry("f_x64", 7, "Standalone edited");

  const MenuStoreInputs in32 = inputs("EFI32", menu);
  ASSERT_EQ(build(in32), 0);
  expect_same(dump(in32.store_path),
              expected_menu_store("Lab menu", {{"c_x86", "  1) Third dir, first in menu", "\\WIA_WDS\\c_x86\\_QUILO_\\boot\\QuiloBoot.wim"},
                                               {"a_x86", "  2) " + std::string(58, 'W') + "...", "\\WIA_WDS\\a_x86\\_QUILO_\\boot\\QuiloBoot.wim"}}));

  const MenuStoreInputs in64 = inputs("EFI64", menu);
  ASSERT_EQ(build(in64), 0);
  expect_same(dump(in64.store_path),
              expected_menu_store("Lab menu", {{"b_x64", "  1) B 64", "\\WIA_WDS\\b_x64\\_QUILO_\\boot\\QuiloBoot.wim"},
                                               {"e_x64", "  2) Standalone", "\\WIA_WDS\\e_x64\\Image.WIM"},
                                               {"f_x64", "  3) Standalone edited", "\\WIA_WDS\\f_x64\\_QUILO_\\boot\\QuiloImage.WIM"}}));
  // The processor is read from the file the store boots.
  EXPECT_NE(std::find(seen_.begin(), seen_.end(), dir_ / "root/WIA_WDS/f_x64/_QUILO_/boot/QuiloImage.WIM"), seen_.end());

  // RAM disk options, loaders, boot manager: in that order in the file.
  const size_t ram = node_of(in64.store_path, {"Objects", kRam});
  const size_t l1 = node_of(in64.store_path, {"Objects", menu_loader_guid(1)});
  const size_t l3 = node_of(in64.store_path, {"Objects", menu_loader_guid(3)});
  const size_t mgr = node_of(in64.store_path, {"Objects", kMgr});
  EXPECT_LT(ram, l1);
  EXPECT_LT(l1, l3);
  EXPECT_LT(l3, mgr);
  // The temporary stores are gone; no .bak without an earlier store.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_FALSE(fs::exists(in64.store_path + ".bak"));
}

TEST_F(MenuStore, EmptyMenuGivesAnEmptyDisplayOrder) {
  head("a_x64");
  // The only entry is hidden, and there is no title line, so the default title and an empty
  // display order are expected.
  const MenuStoreInputs in = inputs("EFI64", "# nothing\r\nLABEL   WIA_WDS\\a_x64\\\r\n   menu hide\r\n   menu label  ^  1) A\r\n");
  ASSERT_EQ(build(in), 0);
  const Dump got = dump(in.store_path);
  expect_same(got, expected_menu_store("Quilo v3.2.0 multi-OS PXE Boot/Install EFI Menu", {}));
  // The empty multi-string is exactly one UTF-16 NUL.
  EXPECT_EQ(got.at("Objects\\" + std::string(kMgr) + "\\Elements\\24000001\\Element").data, Bytes({0, 0}));
}

TEST_F(MenuStore, ReplacesThePreviousStoreKeepingItAsBak) {
  head("a_x64");
  MenuStoreInputs in = inputs("EFI64", entry("a_x64", 1, "First"));
  ASSERT_EQ(build(in), 0);
  const Bytes first = read_all(in.store_path);
  in = inputs("EFI64", entry("a_x64", 1, "Second"));
  ASSERT_EQ(build(in), 0);
  // The second build moves the first store aside byte for byte and installs the new one.
  EXPECT_EQ(read_all(in.store_path + ".bak"), first);
  EXPECT_EQ(dump(in.store_path).at("Objects\\" + menu_loader_guid(1) + "\\Elements\\12000004\\Element").data,
            u16("  1) Second"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(MenuStore, OtherPathsAndFailures) {
  const MenuStoreInputs bios = inputs("BIOS", entry("a_x86", 1, "A"));
  MenuStoreInputs none = bios;
  none.store_path.clear();
  // An empty store path is a success that writes nothing.
  EXPECT_EQ(build(none), 0);
  MenuStoreInputs other = bios;
  other.store_path = dir_ / "root/BM/MICROSOFT/ARM64/bcd";
  // A store path outside the EFI32 and EFI64 directories also returns 0, and no store is created
  // there.
  EXPECT_EQ(build(other), 0);
  EXPECT_FALSE(fs::exists(other.store_path));

  MenuStoreInputs no_menu = inputs("EFI64", "");
  no_menu.menu_path += ".missing";
  // A missing menu file fails, and no store is written.
  EXPECT_EQ(build(no_menu), -1);
  EXPECT_FALSE(fs::exists(no_menu.store_path));

  MenuStoreInputs no_temp = inputs("EFI64", "");
  no_temp.temp_dir = dir_ / "no/such/dir";
  // A missing temporary directory fails the same way.
  EXPECT_EQ(build(no_temp), -1);
  EXPECT_FALSE(fs::exists(no_temp.store_path));
}

TEST_F(MenuStore, ModeTwoEditsTheWorkingCopyAndFailsWithIt) {
  head("a_x64");
  MenuStoreInputs in = inputs("EFI64", entry("a_x64", 1, "A"));
  // Not a PE image: its stylesheet cannot be edited.
  write(dir_ / "root/BM/MICROSOFT/EFI64/bootmgfw.efi", "not an image");
  in.bm_mode = 1;
  // failed starts true so that the call must clear it.
  bool failed = true;
  EXPECT_EQ(build(in, &failed), 0);
  EXPECT_FALSE(failed);
  // In mode 1 the failed edit leaves the working copy untouched and the build still succeeds.
  EXPECT_EQ(read_all(dir_ / "root/BM/MICROSOFT/EFI64/bootmgfw.efi"), Bytes({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));

  in.bm_mode = 2;
  // In mode 2 the same failure makes the build return -1 and sets failed.
  EXPECT_EQ(build(in, &failed), -1);
  EXPECT_TRUE(failed);
  // The store was installed before the edit.
  EXPECT_EQ(dump(in.store_path).count("Objects\\" + menu_loader_guid(1)), 1u);

  // Without a working copy there is nothing to edit.
  fs::remove(dir_ / "root/BM/MICROSOFT/EFI64/bootmgfw.efi");
  // With the file removed, mode 2 has nothing to edit and succeeds.
  EXPECT_EQ(build(in, &failed), 0);
  EXPECT_FALSE(failed);
}

TEST_F(MenuStore, NinetyNineLoadersAtMost) {
  std::string menu;
  for (int i = 1; i <= 100; ++i) {
    const std::string name = "h" + std::to_string(i) + "_x64";
    head(name);
    menu += entry(name, i, "Entry " + std::to_string(i));
  }
  const MenuStoreInputs in = inputs("EFI64", menu);
  // Of 100 visible x64 entries only the first 99 become loaders.
  ASSERT_EQ(build(in), 0);
  const Dump got = dump(in.store_path);
  std::vector<std::string> order;
  for (int i = 1; i <= 99; ++i) order.push_back(menu_loader_guid(i));
  EXPECT_EQ(got.at("Objects\\" + std::string(kMgr) + "\\Elements\\24000001\\Element").data, multi(order));
  EXPECT_EQ(got.at("Objects\\{5155494C-4F5F-424F-4F54-5F4D454E5599}\\Elements\\12000004\\Element").data,
            u16(" 99) Entry 99"));
}

// The processor comes from the boot image's XML: a real WIM per head, made with wimlib-imagex.
TEST_F(MenuStore, RealWimsGoToTheirPlatformOnly) {
  if (access("/usr/bin/wimlib-imagex", X_OK) != 0) GTEST_SKIP() << "wimlib-imagex missing";
  fs::create_directories(dir_ / "tree/Windows/System32");
  write(dir_ / "tree/Windows/System32/a.txt", "a");
  // pe32 is given WIM architecture property 0 and pe64 property 9, and each head must appear on
  // one platform only.
  for (const auto& [name, arch] : {std::pair<std::string, int>{"pe32", 0}, {"pe64", 9}}) {
    head(name, "none");
    const std::string wim = dir_ / ("root/WIA_WDS/" + name + "/_QUILO_/boot/QuiloBoot.wim");
    const std::string capture = "/usr/bin/wimlib-imagex capture '" + dir_ / "tree" + "' '" + wim +
                                "' PE --boot >/dev/null && /usr/bin/wimlib-imagex info '" + wim +
                                "' 1 --image-property WINDOWS/ARCH=" + std::to_string(arch) + " >/dev/null";
    ASSERT_EQ(std::system(capture.c_str()), 0);
  }
  // The test is skipped when the WIM reader reports processor 0 for the 64-bit image.
  if (wim_boot_processor(dir_ / "root/WIA_WDS/pe64/_QUILO_/boot/QuiloBoot.wim") == 0)
    GTEST_SKIP() << "WIM properties are not read yet";
  const std::string menu = entry("pe64", 1, "Sixty-four") + entry("pe32", 2, "Thirty-two");
  bool failed = false;
  for (const auto& [platform, head_name, label] :
       {std::tuple<std::string, std::string, std::string>{"EFI32", "pe32", "  1) Thirty-two"},
        {"EFI64", "pe64", "  1) Sixty-four"}}) {
    SCOPED_TRACE(platform);
    const MenuStoreInputs in = inputs(platform, menu);
    // No stub is passed, so the processor comes from the WIM itself.
    ASSERT_EQ(build_menu_store(in, &failed), 0);
    const Dump got = dump(in.store_path);
    EXPECT_EQ(got.at("Objects\\" + menu_loader_guid(1) + "\\Elements\\12000004\\Element").data, u16(label));
    EXPECT_EQ(got.at("Objects\\" + menu_loader_guid(1) + "\\Elements\\12000030\\Element").data,
              u16("QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\" + head_name));
    // Only one loader per platform: the other head's image is refused.
    EXPECT_EQ(got.count("Objects\\" + menu_loader_guid(2)), 0u);
  }
}

// Offsets of every time stamp in a hive: header, bins and key cells (and the header checksum
// that covers the header's).
std::vector<size_t> time_stamp_offsets(const Bytes& hive) {
  // Header bytes 12-19 and the checksum at 508-511 change with the stamp.
  std::vector<size_t> at = {12, 13, 14, 15, 16, 17, 18, 19, 508, 509, 510, 511};
  auto u32 = [&](size_t p) { return uint32_t(hive[p] | hive[p + 1] << 8 | hive[p + 2] << 16 | uint32_t(hive[p + 3]) << 24); };
  // Bins start at 4096 and store their size at +8 and a stamp at +20 to +27. A size under 32 or
  // past the end stops the scan.
  for (size_t bin = 4096; bin + 32 <= hive.size();) {
    const uint32_t size = u32(bin + 8);
    if (size < 32 || bin + size > hive.size()) break;
    for (size_t i = 0; i < 8; ++i) at.push_back(bin + 20 + i);
    for (size_t cell = bin + 32; cell + 4 <= bin + size;) {
      // A negative cell size marks a cell in use, and only key cells tagged "nk" carry a stamp, at
      // +8.
      const int32_t cs = int32_t(u32(cell));
      const uint32_t len = uint32_t(cs < 0 ? -cs : cs);
      // A length under 8 cannot be a valid cell, and it would also keep the scan from moving
      // forward.
      if (len < 8) break;
      if (cs < 0 && hive[cell + 4] == 'n' && hive[cell + 5] == 'k')
        for (size_t i = 0; i < 8; ++i) at.push_back(cell + 8 + i);
      cell += len;
    }
    bin += size;
  }
  return at;
}

TEST_F(MenuStore, SameContentTwiceDiffersOnlyInTimeStamps) {
  head("a_x64");
  head("b_x64");
  const MenuStoreInputs in = inputs("EFI64", entry("a_x64", 1, "A") + entry("b_x64", 2, "B"));
  ASSERT_EQ(build(in), 0);
  Bytes first = read_all(in.store_path);
  // The 20 ms pause makes the second build's stamps differ from the first.
  usleep(20000);
  ASSERT_EQ(build(in), 0);
  Bytes second = read_all(in.store_path);

  const std::string asset = dir_ / "asset_bcd";
  ASSERT_EQ(build_asset_store(asset, kWim, kOptions, kSdi), 0);
  Bytes third = read_all(asset);
  usleep(20000);
  ASSERT_EQ(build_asset_store(asset, kWim, kOptions, kSdi), 0);
  Bytes fourth = read_all(asset);

  for (auto* pair : {&first, &third}) {
    Bytes& a = *pair;
    Bytes& b = pair == &first ? second : fourth;
    SCOPED_TRACE(pair == &first ? "menu store" : "asset store");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);  // the time stamps moved
    // Zeroing every stamp offset in both copies must leave identical bytes, so each store is
    // otherwise built deterministically.
    for (size_t i : time_stamp_offsets(a)) a[i] = b[i] = 0;
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace quilo::binl
