/*
 * Parses a PE image's headers and section table, then walks its three-level resource directory
 * (type, name, language) into a flat list of resources whose data is copied out of the file. The
 * list can be searched and edited in place. `write()` rebuilds only the resource section from the
 * list. It then moves every later byte of the file, and optionally a trailing base-relocation
 * section, and patches the headers, data directories, debug entries, symbol pointer and checksum
 * to match. `fixed_file_version` reads the fixed version block out of the first version resource.
 */
#include "formats/pe_resources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "platform/bytes.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace quilo::pe {
namespace {

// In a directory entry the high bit marks a name given by offset, or a target that is a
// subdirectory; the other 31 bits are an offset from the start of the resource tree.
constexpr uint32_t kHighBit = 0x80000000u;
constexpr size_t kCoffSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Indexes into the optional header's data directory array, each entry 8 bytes: an RVA, then a
// size.
constexpr uint32_t kDirResource = 2, kDirSecurity = 4, kDirBaseReloc = 5, kDirDebug = 6;
// Section flag; when the resource section has it, SizeOfInitializedData is adjusted by the change
// in raw size.
constexpr uint32_t kScnInitializedData = 0x00000040;
// A tree of hostile bytes may point its entries at one another: these bound the walk.
constexpr size_t kMaxEntries = 65536;
// Bounds leaves across the whole walk, not per directory.
constexpr size_t kMaxLeaves = 8192;

// Folds only ASCII a-z, so names differing in other letters never compare equal.
char16_t upper16(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// A zero alignment returns v unchanged; e.g. align_up(13, 8) is 16 and align_up(16, 8) stays 16.
uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// Returns void so callers can write `return set_error(...), std::nullopt` in one statement; a null
// error pointer is ignored.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// Widens each byte to one UTF-16 unit without decoding, so bytes above 0x7F become units 0x80 to
// 0xFF.
ResId ResId::text(std::string_view ascii) {
  ResId r;
  r.is_name = true;
  for (char c : ascii) r.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return r;
}

// A number never equals a name; names must have the same length and match after ASCII
// upper-casing.
bool ResId::operator==(const ResId& o) const {
  if (is_name != o.is_name) return false;
  if (!is_name) return id == o.id;
  if (name.size() != o.name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (upper16(name[i]) != upper16(o.name[i])) return false;
  return true;
}

// Names sort before numbers, names by upper-cased units with a shorter prefix first (so "AB" <
// "abc"), and numbers by value. This agrees with ==, so maps keyed by ResId merge names differing
// only in ASCII case.
bool ResId::operator<(const ResId& o) const {
  if (is_name != o.is_name) return is_name;
  if (!is_name) return id < o.id;
  const size_t n = std::min(name.size(), o.name.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = upper16(name[i]), b = upper16(o.name[i]);
    if (a != b) return a < b;
  }
  return name.size() < o.name.size();
}

// Units of 0x80 and above print as '?'.
std::string ResId::display() const {
  if (!is_name) return std::to_string(id);
  std::string s;
  for (char16_t c : name) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// Reads the resource tree whose root lies at dir_off of the file; rva_to_file maps data RVAs.
class TreeReader {
 public:
  // tree_ covers only [dir_off, dir_end), because offsets inside the tree count from its root.
  // Data is addressed by RVA, so file_ keeps the whole file. Requires dir_off <= dir_end <=
  // file.size().
  TreeReader(std::span<const uint8_t> file, size_t dir_off, size_t dir_end,
             const std::vector<Section>& sections)
      : file_(file), tree_(file.subspan(dir_off, dir_end - dir_off)), sections_(sections) {}

  // path holds the type and name ids of the levels above the one being walked; error_ is copied
  // out only on failure.
  bool read(std::vector<Resource>* out, std::string* error) {
    ResId path[2];
    if (!walk(0, 0, path, out)) {
      set_error(error, error_);
      return false;
    }
    return true;
  }

 private:
  // Picks the first section whose raw data holds all of [rva, rva+size) and whose file range fits
  // in the file. Bytes in a section's zero-filled virtual tail are rejected. E.g. VA 0x3000, raw
  // offset 0x1200, raw size 0x800: rva 0x3100 size 0x40 gives 0x1300.
  std::optional<size_t> rva_to_file(uint32_t rva, uint32_t size) const {
    for (const Section& s : sections_) {
      if (rva < s.virtual_address) continue;
      const uint64_t rel = rva - s.virtual_address;
      if (rel + size > s.raw_size) continue;
      const uint64_t off = static_cast<uint64_t>(s.raw_offset) + rel;
      if (off + size > file_.size()) continue;
      return static_cast<size_t>(off);
    }
    return std::nullopt;
  }

  // Records the reason and returns false, which every recursive level passes straight up.
  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  // Without the high bit the low 16 bits are a numeric id and higher bits are dropped. With it,
  // the rest is a tree offset to a 16-bit unit count followed by that many UTF-16LE units. A count
  // or units running past the tree's end yields nullopt.
  std::optional<ResId> entry_id(uint32_t name_field) {
    if (!(name_field & kHighBit)) return ResId::number(static_cast<uint16_t>(name_field));
    const size_t off = name_field & ~kHighBit;
    const auto len = tree_.u16le_at(off);
    if (!len) return std::nullopt;
    auto chars = tree_.sub(off + 2, size_t{*len} * 2);
    if (chars.size() != size_t{*len} * 2) return std::nullopt;
    ResId r;
    r.is_name = true;
    for (size_t i = 0; i < *len; ++i)
      r.name.push_back(static_cast<char16_t>(chars[2 * i] | chars[2 * i + 1] << 8));
    return r;
  }

  // Depth 0 lists types, depth 1 names and depth 2 languages. Each directory is a 16-byte header
  // followed by 8-byte entries. Entries may point back at earlier directories, so the entry
  // counter, shared across all recursion, is what stops a cyclic tree.
  bool walk(size_t dir, int depth, ResId* path, std::vector<Resource>* out) {
    ByteReader r(tree_.bytes());
    // The first 12 header bytes (characteristics, timestamp, version) are skipped to reach the
    // named and id entry counts.
    if (!r.seek(dir) || !r.skip(12)) return fail("resource directory outside the image");
    // The named and id counts are added, so the order in which the two reads run does not matter.
    const size_t count = size_t{r.u16le()} + r.u16le();
    if (!r.ok()) return fail("resource directory outside the image");
    for (size_t i = 0; i < count; ++i) {
      if (++entries_ > kMaxEntries) return fail("resource tree too large");
      const uint32_t name_field = r.u32le();
      const uint32_t target = r.u32le();
      if (!r.ok()) return fail("resource directory entry outside the image");
      auto id = entry_id(name_field);
      if (!id) return fail("resource name outside the image");
      const bool subdir = target & kHighBit;
      const size_t off = target & ~kHighBit;
      // The two upper levels must point at subdirectories; path[depth] remembers this level's id
      // for the leaves beneath it.
      if (depth < 2) {
        if (!subdir) return fail("resource data where a directory belongs");
        path[depth] = *id;
        if (!walk(off, depth + 1, path, out)) return false;
        continue;
      }
      if (subdir) return fail("resource directory deeper than three levels");
      // Languages must be numeric, as Resource::language is a plain 16-bit value.
      if (id->is_name) return fail("resource language given by name");
      // A data entry starts with RVA, size and codepage; its fourth, reserved word is not read.
      ByteReader d(tree_.bytes());
      if (!d.seek(off)) return fail("resource data entry outside the image");
      const uint32_t rva = d.u32le(), size = d.u32le(), codepage = d.u32le();
      if (!d.ok()) return fail("resource data entry outside the image");
      const auto at = rva_to_file(rva, size);
      if (!at) return fail("resource data outside the image");
      // Overlapping leaves can name the same bytes many times, so the total copied is capped at
      // four times the file plus 1 MiB; a 10 MiB file allows 41 MiB.
      if (++leaves_ > kMaxLeaves || (data_bytes_ += size) > 4 * file_.size() + (1u << 20))
        return fail("resource tree too large");
      // The loader finds the first of two equal keys: a later one is dead and dropped.
      if (!seen_.insert({path[0], path[1], id->id}).second) continue;
      Resource res;
      res.type = path[0];
      res.name = path[1];
      res.language = id->id;
      res.codepage = codepage;
      // Copies the bytes, so a Resource never refers into the file span.
      res.data.assign(file_.begin() + static_cast<std::ptrdiff_t>(*at),
                      file_.begin() + static_cast<std::ptrdiff_t>(*at + size));
      out->push_back(std::move(res));
    }
    return true;
  }

  std::span<const uint8_t> file_;
  // Reads bounded to the tree, so offsets past dir_end fail instead of reading later file bytes.
  ByteReader tree_;
  // Refers to the image's section list, which must outlive the reader.
  const std::vector<Section>& sections_;
  std::string error_;
  // Keys of (type, name, language) already emitted; ordered by ResId::operator<, so names
  // differing only in ASCII case count as equal.
  std::set<std::tuple<ResId, ResId, uint16_t>> seen_;
  size_t entries_ = 0, leaves_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace

// Checks the MZ magic, follows the offset at 0x3C to the "PE\0\0" signature, then reads the COFF
// header, optional header, data directory and section table before walking resources.
std::optional<Image> Image::parse(std::span<const uint8_t> bytes, std::string* error) {
  ByteReader r(bytes);
  if (r.u16le_at(0) != 0x5A4D) return set_error(error, "no MZ header"), std::nullopt;
  const auto lfanew = r.u32le_at(0x3C);
  if (!lfanew || r.u32le_at(*lfanew) != 0x00004550u) return set_error(error, "no PE header"), std::nullopt;
  Image img;
  img.pe_offset_ = *lfanew;
  // The COFF header follows the 4-byte signature; NumberOfSections sits at +2 and
  // SizeOfOptionalHeader at +16.
  const size_t coff = img.pe_offset_ + 4;
  const auto nsections = r.u16le_at(coff + 2);
  const auto opt_size = r.u16le_at(coff + 16);
  if (!nsections || !opt_size) return set_error(error, "truncated file header"), std::nullopt;
  img.optional_offset_ = coff + kCoffSize;
  const auto magic = r.u16le_at(img.optional_offset_);
  if (magic != 0x10b && magic != 0x20b) return set_error(error, "unknown optional header"), std::nullopt;
  img.plus_ = magic == 0x20b;
  // 0x20b marks PE32+, whose NumberOfRvaAndSizes sits at 108 instead of 92 because ImageBase and
  // the stack and heap sizes are 64-bit.
  const size_t count_at = img.optional_offset_ + (img.plus_ ? 108 : 92);
  const auto dir_count = r.u32le_at(count_at);
  // SectionAlignment and FileAlignment, at the same offsets in both formats.
  const auto sa = r.u32le_at(img.optional_offset_ + 32);
  const auto fa = r.u32le_at(img.optional_offset_ + 36);
  // The count field itself must lie inside the optional header size the COFF header declares.
  if (!dir_count || !sa || !fa || count_at + 4 > img.optional_offset_ + *opt_size)
    return set_error(error, "truncated optional header"), std::nullopt;
  // Powers of two, the file's no larger than 64 KiB and no larger than the section's.
  auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!power_of_two(*fa) || !power_of_two(*sa) || *fa > 0x10000 || *sa < *fa)
    return set_error(error, "bad section or file alignment"), std::nullopt;
  img.section_alignment_ = *sa;
  img.file_alignment_ = *fa;
  // Only the directories the optional header holds count.
  const size_t dirs_room = (img.optional_offset_ + *opt_size - (count_at + 4)) / 8;
  img.data_dir_count_ = static_cast<uint32_t>(std::min<size_t>(*dir_count, dirs_room));
  // The section table begins right after the declared optional header, whatever its size.
  img.section_table_ = img.optional_offset_ + *opt_size;
  ByteReader st(bytes);
  if (!st.seek(img.section_table_)) return set_error(error, "section table outside the file"), std::nullopt;
  // Each 40-byte header: 8-byte name, virtual size, VA, raw size, raw offset, 12 bytes of
  // relocation and line-number fields, then characteristics. Read errors latch in st and are
  // checked once per header.
  for (size_t i = 0; i < *nsections; ++i) {
    Section s;
    char name[8];
    st.copy(name, 8);
    // An 8-character name has no NUL, so strnlen caps the length at 8.
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = st.u32le();
    s.virtual_address = st.u32le();
    s.raw_size = st.u32le();
    s.raw_offset = st.u32le();
    st.skip(12);
    s.characteristics = st.u32le();
    if (!st.ok()) return set_error(error, "section table outside the file"), std::nullopt;
    img.sections_.push_back(std::move(s));
  }
  // The whole file is kept so that write() can rebuild from it.
  img.bytes_.assign(bytes.begin(), bytes.end());
  // With no resource slot the image has no resources and rsrc_section_ is not set here.
  if (img.data_dir_count_ <= kDirResource) return img;
  const size_t dirs = count_at + 4;
  const uint32_t rsrc_rva = *r.u32le_at(dirs + 8 * kDirResource);
  const uint32_t rsrc_size = *r.u32le_at(dirs + 8 * kDirResource + 4);
  // A zero RVA and size mean no resource directory; the declared size is otherwise unused, and the
  // tree is bounded by its section instead.
  if (rsrc_rva == 0 && rsrc_size == 0) return img;
  // The tree ends at the section's raw end or the file's end, whichever comes first. The first
  // section holding the RVA wins.
  for (size_t i = 0; i < img.sections_.size(); ++i) {
    const Section& s = img.sections_[i];
    if (rsrc_rva < s.virtual_address || rsrc_rva - s.virtual_address >= s.raw_size) continue;
    const uint64_t off = uint64_t{s.raw_offset} + (rsrc_rva - s.virtual_address);
    const uint64_t end = std::min<uint64_t>(uint64_t{s.raw_offset} + s.raw_size, bytes.size());
    if (off >= end) break;
    img.rsrc_section_ = static_cast<int>(i);
    // The reader walks img.bytes_ and finishes before img is returned, so its spans never outlive
    // the vector.
    TreeReader tree(img.bytes_, static_cast<size_t>(off), static_cast<size_t>(end), img.sections_);
    if (!tree.read(&img.resources_, error)) return std::nullopt;
    return img;
  }
  // Reached when no section's raw data holds the RVA, or the matching one starts past the file's
  // end.
  return set_error(error, "resource directory outside every section"), std::nullopt;
}

// Only regular files are accepted; the whole file is read in one pread_full call, and a short read
// counts as failure.
std::optional<Image> Image::load(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  bool read = false;
  if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      bytes.resize(static_cast<size_t>(st.st_size));
      const ssize_t got = pread_full(fd.get(), bytes.data(), bytes.size(), 0);
      read = got == static_cast<ssize_t>(bytes.size());
    }
  }
  if (!read) return set_error(error, "cannot read " + path), std::nullopt;
  return parse(bytes, error);
}

// A linear scan returning the first match in list order; with no language given, any language
// matches.
const Resource* Image::find(const ResId& type, const ResId& name, std::optional<uint16_t> language) const {
  for (const Resource& r : resources_)
    if (r.type == type && r.name == name && (!language || r.language == *language)) return &r;
  return nullptr;
}

// Replacing keeps the existing entry's codepage; a new entry keeps Resource's default codepage.
void Image::set(const ResId& type, const ResId& name, uint16_t language, std::vector<uint8_t> data) {
  for (Resource& r : resources_) {
    if (r.type == type && r.name == name && r.language == language) {
      r.data = std::move(data);
      return;
    }
  }
  Resource r;
  r.type = type;
  r.name = name;
  r.language = language;
  r.data = std::move(data);
  resources_.push_back(std::move(r));
}

// Removes only the first matching entry.
bool Image::remove(const ResId& type, const ResId& name, uint16_t language) {
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const Resource& r) {
    return r.type == type && r.name == name && r.language == language;
  });
  if (it == resources_.end()) return false;
  resources_.erase(it);
  return true;
}

// ---- writing -------------------------------------------------------------------------------

namespace {

// The resource section's bytes for a section at rva: directories, data entries, strings, data.
std::vector<uint8_t> build_section(const std::vector<Resource>& resources, uint32_t rva) {
  // Grouping through these maps puts named ids before numeric ones in every directory, matching
  // the named-then-id counts written into each header.
  struct Less {
    bool operator()(const ResId& a, const ResId& b) const { return a < b; }
  };
  std::map<ResId, std::map<ResId, std::map<uint16_t, const Resource*>, Less>, Less> tree;
  for (const Resource& r : resources) tree[r.type][r.name][r.language] = &r;

  // A 16-byte header plus 8 bytes per entry.
  auto dir_size = [](size_t n) { return 16 + 8 * n; };
  // First pass, sizing only. The layout is directories, then 16-byte data entries, then name
  // strings, then data at 8-byte alignment. One numeric type, name and language with 5 data bytes:
  // dirs 72, entries at 72, strings at 88, data at 88, total 96.
  size_t dirs = dir_size(tree.size()), leaves = 0, strings = 0;
  auto add_string = [&](const ResId& id) {
    if (id.is_name) strings += 2 + 2 * id.name.size();
  };
  for (const auto& [type, names] : tree) {
    add_string(type);
    dirs += dir_size(names.size());
    for (const auto& [name, langs] : names) {
      add_string(name);
      dirs += dir_size(langs.size());
      leaves += langs.size();
    }
  }
  const size_t entries_at = dirs;
  const size_t strings_at = entries_at + 16 * leaves;
  size_t data_at = align_up(strings_at + strings, 8);
  size_t total = data_at;
  for (const Resource& r : resources) total = align_up(total + r.data.size(), 8);
  // Zero-filled, so the unwritten header fields (characteristics, timestamp, version) and all
  // padding stay 0.
  std::vector<uint8_t> out(total, 0);
  ByteWriter w(out);

  // Cursors for each region; the second pass visits the maps in the same order as the sizing pass,
  // so each cursor ends on its computed boundary.
  size_t next_dir = 0, next_entry = entries_at, next_string = strings_at, next_data = data_at;
  // A numeric id goes straight into the entry. A name is written as a unit count plus UTF-16LE
  // units, and its offset is returned with the high bit set. The same name under two types is
  // stored twice.
  auto name_field = [&](const ResId& id) -> uint32_t {
    if (!id.is_name) return id.id;
    const size_t at = next_string;
    w.u16le_at(at, static_cast<uint16_t>(id.name.size()));
    for (size_t i = 0; i < id.name.size(); ++i) w.u16le_at(at + 2 + 2 * i, id.name[i]);
    next_string += 2 + 2 * id.name.size();
    return kHighBit | static_cast<uint32_t>(at);
  };
  // A directory header; returns where its entries start.
  auto header = [&](size_t at, size_t named, size_t ids) {
    // Writes only the named and id counts at bytes 12 and 14.
    w.u16le_at(at + 12, static_cast<uint16_t>(named));
    w.u16le_at(at + 14, static_cast<uint16_t>(ids));
    return at + 16;
  };
  // Because named ids sort first, the first n entries of each directory are the named ones.
  auto named_count = [](const auto& m) {
    size_t n = 0;
    for (const auto& kv : m) n += kv.first.is_name;
    return n;
  };

  // Directories are laid out depth-first: the root, then each type's directory followed by its
  // name directories.
  const size_t root = next_dir;
  next_dir += dir_size(tree.size());
  size_t root_entry = header(root, named_count(tree), tree.size() - named_count(tree));
  for (const auto& [type, names] : tree) {
    const size_t type_dir = next_dir;
    next_dir += dir_size(names.size());
    w.u32le_at(root_entry, name_field(type));
    // Subdirectory targets carry the high bit; data-entry targets, written below, do not.
    w.u32le_at(root_entry + 4, kHighBit | static_cast<uint32_t>(type_dir));
    root_entry += 8;
    size_t type_entry = header(type_dir, named_count(names), names.size() - named_count(names));
    for (const auto& [name, langs] : names) {
      const size_t name_dir = next_dir;
      next_dir += dir_size(langs.size());
      w.u32le_at(type_entry, name_field(name));
      w.u32le_at(type_entry + 4, kHighBit | static_cast<uint32_t>(name_dir));
      type_entry += 8;
      // Language directories hold only numeric ids.
      size_t lang_entry = header(name_dir, 0, langs.size());
      for (const auto& [lang, res] : langs) {
        w.u32le_at(lang_entry, lang);
        w.u32le_at(lang_entry + 4, static_cast<uint32_t>(next_entry));
        lang_entry += 8;
        // Data RVAs are section rva plus offset, so the bytes are valid only when the section is
        // placed at rva.
        w.u32le_at(next_entry, rva + static_cast<uint32_t>(next_data));
        w.u32le_at(next_entry + 4, static_cast<uint32_t>(res->data.size()));
        w.u32le_at(next_entry + 8, res->codepage);
        next_entry += 16;
        w.bytes_at(next_data, res->data.data(), res->data.size());
        // Pads each block to 8 bytes, as the sizing loop assumed.
        next_data = align_up(next_data + res->data.size(), 8);
      }
    }
  }
  return out;
}

}  // namespace

// Adds 16-bit little-endian words, folding carries back into the low 16 bits (0x1FFFE becomes
// 0xFFFF). It skips the two words of the checksum field, takes an odd final byte as a low byte,
// then adds the file length.
uint32_t pe_checksum(std::span<const uint8_t> image, size_t checksum_offset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    if (i == checksum_offset || i == checksum_offset + 2) continue;
    uint32_t word = image[i];
    if (i + 1 < image.size()) word |= uint32_t{image[i + 1]} << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + image.size());
}

std::optional<std::vector<uint8_t>> Image::write(std::string* error) const {
  if (rsrc_section_ < 0) return set_error(error, "image has no resource section"), std::nullopt;
  const size_t ri = static_cast<size_t>(rsrc_section_);
  const Section& rs = sections_[ri];
  // The data directories start 4 bytes after NumberOfRvaAndSizes.
  const size_t dirs = optional_offset_ + (plus_ ? 112 : 96);
  ByteReader in(bytes_);
  // Directories past the header's count read as 0.
  auto dir_rva = [&](uint32_t d) { return d < data_dir_count_ ? *in.u32le_at(dirs + 8 * d) : 0u; };
  auto dir_size = [&](uint32_t d) { return d < data_dir_count_ ? *in.u32le_at(dirs + 8 * d + 4) : 0u; };
  // The new body replaces the whole section, so the resource directory must start exactly at the
  // section's start.
  if (dir_rva(kDirResource) != rs.virtual_address)
    return set_error(error, "resource section holds more than resources"), std::nullopt;
  // The delta logic below assumes the section table is in ascending VA order.
  for (size_t i = 1; i < sections_.size(); ++i)
    if (sections_[i].virtual_address <= sections_[i - 1].virtual_address)
      return set_error(error, "sections out of order"), std::nullopt;

  const std::vector<uint8_t> body = build_section(resources_, rs.virtual_address);
  // E.g. a body of 0x1234 bytes with file alignment 0x200 gives raw size 0x1400 and virtual size
  // 0x1234.
  const uint32_t new_raw = static_cast<uint32_t>(align_up(body.size(), file_alignment_));
  const uint32_t new_vsize = static_cast<uint32_t>(body.size());

  // Later sections keep their addresses unless they are only the base relocations, which
  // nothing addresses but their directory entry.
  int64_t delta_va = 0;
  // Only a last section that the base-relocation directory starts at may move in VA. E.g. rsrc at
  // 0x5000 growing to 0x2100 with alignment 0x1000 ends at 0x8000, so relocations at 0x7000 move
  // by 0x1000. Shrinking gives a negative delta.
  if (ri + 1 < sections_.size()) {
    const Section& next = sections_[ri + 1];
    const bool reloc_only = ri + 2 == sections_.size() && dir_rva(kDirBaseReloc) == next.virtual_address &&
                            dir_rva(kDirBaseReloc) != 0;
    if (reloc_only) {
      delta_va = static_cast<int64_t>(align_up(uint64_t{rs.virtual_address} + new_vsize, section_alignment_)) -
                 next.virtual_address;
    } else if (uint64_t{rs.virtual_address} + new_vsize > next.virtual_address) {
      return set_error(error, "resources do not fit before the next section"), std::nullopt;
    }
  }

  // File layout: everything before the resource raw data stays, everything after it moves by
  // delta_file. A trailing certificate table is dropped.
  if (rs.raw_offset == 0 || rs.raw_offset % file_alignment_ != 0)
    return set_error(error, "resource section not aligned in the file"), std::nullopt;
  // Sections before must end by the resource data and sections after must start past it, so the
  // replaced file range holds only resources.
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (s.raw_size == 0 || i == ri) continue;
    const bool before = i < ri;
    if (before ? uint64_t{s.raw_offset} + s.raw_size > rs.raw_offset
               : s.raw_offset < uint64_t{rs.raw_offset} + rs.raw_size)
      return set_error(error, "section data out of order in the file"), std::nullopt;
  }
  uint64_t file_end = bytes_.size();
  const uint32_t cert_off = dir_rva(kDirSecurity), cert_size = dir_size(kDirSecurity);
  // The security directory holds a file offset, not an RVA; a table after the resource data
  // becomes the end of the copy, so it is dropped.
  if (cert_size && cert_off >= uint64_t{rs.raw_offset} + rs.raw_size && cert_off < file_end) file_end = cert_off;
  // E.g. raw offset 0x6000, raw size 0x1800, alignment 0x200: old_end 0x7800. A new raw size of
  // 0x1400 puts new_end at 0x7400, so delta_file is -0x400.
  const uint64_t old_end = std::min<uint64_t>(align_up(uint64_t{rs.raw_offset} + rs.raw_size, file_alignment_), file_end);
  const uint64_t new_end = uint64_t{rs.raw_offset} + new_raw;
  const int64_t delta_file = static_cast<int64_t>(new_end) - static_cast<int64_t>(old_end);

  // Head up to the old raw offset, then the new body zero-padded to new_raw, then the tail from
  // old_end to file_end.
  std::vector<uint8_t> out(static_cast<size_t>(new_end + (file_end - old_end)), 0);
  std::copy(bytes_.begin(), bytes_.begin() + rs.raw_offset, out.begin());
  std::copy(body.begin(), body.end(), out.begin() + rs.raw_offset);
  std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(old_end), bytes_.begin() + static_cast<std::ptrdiff_t>(file_end),
            out.begin() + static_cast<std::ptrdiff_t>(new_end));
  ByteWriter w(out);
  // Offsets before old_end stay; later ones move by delta_file.
  auto shifted = [&](uint64_t off) { return off >= old_end ? static_cast<uint64_t>(static_cast<int64_t>(off) + delta_file) : off; };

  std::vector<Section> secs = sections_;
  secs[ri].virtual_size = new_vsize;
  secs[ri].raw_size = new_raw;
  for (size_t i = ri + 1; i < secs.size(); ++i) {
    if (secs[i].raw_size) secs[i].raw_offset = static_cast<uint32_t>(shifted(secs[i].raw_offset));
    secs[i].virtual_address = static_cast<uint32_t>(secs[i].virtual_address + delta_va);
  }
  // SizeOfImage, at +56, becomes the highest section end rounded up to section alignment; a zero
  // virtual size falls back to the raw size.
  uint64_t image_end = 0;
  for (size_t i = 0; i < secs.size(); ++i) {
    const size_t h = section_table_ + i * kSectionHeaderSize;
    w.u32le_at(h + 8, secs[i].virtual_size);
    w.u32le_at(h + 12, secs[i].virtual_address);
    w.u32le_at(h + 16, secs[i].raw_size);
    w.u32le_at(h + 20, secs[i].raw_offset);
    const uint64_t vs = secs[i].virtual_size ? secs[i].virtual_size : secs[i].raw_size;
    image_end = std::max(image_end, uint64_t{secs[i].virtual_address} + vs);
  }
  if (align_up(image_end, section_alignment_) > UINT32_MAX)
    return set_error(error, "image larger than 4 GiB"), std::nullopt;
  w.u32le_at(optional_offset_ + 56, static_cast<uint32_t>(align_up(image_end, section_alignment_)));
  if (rs.characteristics & kScnInitializedData) {
    const uint32_t init = *in.u32le_at(optional_offset_ + 8);
    // Clamped at 0 so a shrink cannot wrap the unsigned field.
    const int64_t v = int64_t{init} + new_raw - rs.raw_size;
    w.u32le_at(optional_offset_ + 8, static_cast<uint32_t>(std::max<int64_t>(v, 0)));
  }
  // The directory keeps its RVA, since the body starts at the section start, and takes the new
  // size.
  w.u32le_at(dirs + 8 * kDirResource + 4, new_vsize);
  if (kDirSecurity < data_dir_count_) {
    w.u32le_at(dirs + 8 * kDirSecurity, 0);
    w.u32le_at(dirs + 8 * kDirSecurity + 4, 0);
  }
  // Directories at or past the next section's old VA move by delta_va, which is nonzero only when
  // the relocation section moved.
  const uint32_t moved_from = ri + 1 < sections_.size() ? sections_[ri + 1].virtual_address : UINT32_MAX;
  for (uint32_t d = 0; d < data_dir_count_; ++d) {
    const uint32_t rva = dir_rva(d);
    if (d != kDirSecurity && rva && rva >= moved_from) w.u32le_at(dirs + 8 * d, static_cast<uint32_t>(rva + delta_va));
  }
  // Debug directory entries carry a file offset and an address of their data.
  if (const uint32_t dbg = dir_rva(kDirDebug); dbg && dir_size(kDirDebug)) {
    for (size_t i = 0; i < sections_.size(); ++i) {
      const Section& s = sections_[i];
      if (i == ri || dbg < s.virtual_address || dbg - s.virtual_address >= s.raw_size) continue;
      const size_t at = static_cast<size_t>(shifted(uint64_t{s.raw_offset} + (dbg - s.virtual_address)));
      // Counts only entries lying within the containing section's raw data.
      const size_t n = std::min<size_t>(dir_size(kDirDebug), s.raw_size - (dbg - s.virtual_address)) / 28;
      for (size_t e = 0; e < n; ++e) {
        ByteReader o(out);
        const size_t entry = at + 28 * e;
        const auto addr = o.u32le_at(entry + 20), ptr = o.u32le_at(entry + 24);
        // Stops at the first entry that cannot be read; zero fields are left as they are.
        if (!addr || !ptr) break;
        if (*addr && *addr >= moved_from) w.u32le_at(entry + 20, static_cast<uint32_t>(*addr + delta_va));
        if (*ptr) w.u32le_at(entry + 24, static_cast<uint32_t>(shifted(*ptr)));
      }
      break;
    }
  }
  const size_t coff = pe_offset_ + 4;
  // PointerToSymbolTable at +8 and NumberOfSymbols at +12. A table inside the dropped tail is
  // cleared; otherwise it moves with the file.
  if (const auto symbols = in.u32le_at(coff + 8); symbols && *symbols) {
    if (*symbols >= file_end) w.u32le_at(coff + 8, 0), w.u32le_at(coff + 12, 0);
    else w.u32le_at(coff + 8, static_cast<uint32_t>(shifted(*symbols)));
  }
  // CheckSum, at +64 in both formats, is computed last so it covers the final bytes.
  const size_t checksum_at = optional_offset_ + 64;
  w.u32le_at(checksum_at, pe_checksum(out, checksum_at));
  // Writer failures latch; one check here covers every header patch above.
  if (!w.ok()) return set_error(error, "image headers outside the file"), std::nullopt;
  return out;
}

// ---- version -------------------------------------------------------------------------------

std::optional<uint64_t> fixed_file_version(std::span<const uint8_t> v) {
  // VS_VERSIONINFO holds its length at 0, value length at 2 and type at 4, with the key from 6. A
  // value shorter than the 52-byte fixed block is rejected.
  ByteReader r(v);
  const auto value_length = r.u16le_at(2);
  if (!value_length || *value_length < 52) return std::nullopt;
  // The key "VS_VERSION_INFO" and its NUL, then padding to a 32-bit boundary.
  size_t at = 6;
  // Scans 16-bit units up to the NUL; running off the data ends with nullopt.
  while (true) {
    const auto c = r.u16le_at(at);
    if (!c) return std::nullopt;
    at += 2;
    if (*c == 0) break;
  }
  // The 15-character key plus NUL ends at 38, which aligns to 40.
  at = static_cast<size_t>(align_up(at, 4));
  // The fixed block's signature. FileVersionMS at +8 and LS at +12 are packed high and low, so
  // 0x00010002 and 0x00030004 give 1.2.3.4.
  if (r.u32le_at(at) != 0xFEEF04BDu) return std::nullopt;
  const auto ms = r.u32le_at(at + 8), ls = r.u32le_at(at + 12);
  if (!ms || !ls) return std::nullopt;
  return uint64_t{*ms} << 32 | *ls;
}

// Takes the first version resource in list order, of any name or language; if its data fails to
// parse, no later one is tried.
std::optional<uint64_t> fixed_file_version(const Image& image) {
  for (const Resource& r : image.resources())
    if (r.type == ResId::number(kRtVersion)) return fixed_file_version(r.data);
  return std::nullopt;
}

}  // namespace quilo::pe
