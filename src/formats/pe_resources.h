// PE images (PE32 and PE32+) read as data: the resource tree, the fixed file version of the
// version resource, and an image written back with resources replaced, added or deleted.
// Every read of the image is bounds-checked: any bytes give an image or an error, never a read
// outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::pe {

inline constexpr uint16_t kRtVersion = 16;
inline constexpr uint16_t kRtHtml = 23;
inline constexpr uint16_t kLangEnUs = 1033;

// A type or name of the resource tree: a 16-bit id or a UTF-16 string. Strings compare
// without regard to ASCII letter case, as the loader's lookup does.
struct ResId {
  bool is_name = false;
  uint16_t id = 0;
  std::u16string name;

  static ResId number(uint16_t n) { return ResId{false, n, {}}; }
  static ResId text(std::string_view ascii);
  bool operator==(const ResId& o) const;
  // Directory order: names (upper-cased, by code unit) before ids (ascending).
  bool operator<(const ResId& o) const;
  std::string display() const;  // the id in decimal or the name with non-ASCII as '?'
};

struct Resource {
  ResId type;
  ResId name;
  uint16_t language = 0;
  uint32_t codepage = 0;
  std::vector<uint8_t> data;
};

struct Section {
  std::string name;  // up to 8 characters
  uint32_t virtual_size = 0, virtual_address = 0;
  uint32_t raw_size = 0, raw_offset = 0;
  uint32_t characteristics = 0;
};

class Image {
 public:
  // Parses headers, sections and the resource tree. None, with the reason in *error, when the
  // bytes are no PE image or the resource tree does not lie inside them.
  static std::optional<Image> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);
  static std::optional<Image> load(const std::string& path, std::string* error = nullptr);

  bool pe32_plus() const { return plus_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Resource>& resources() const { return resources_; }

  // The resource of this type and name; in the given language when one is given, else the
  // first of any language.
  const Resource* find(const ResId& type, const ResId& name,
                       std::optional<uint16_t> language = std::nullopt) const;
  // The first resource of this type whose name matches (any language).
  bool has(const ResId& type, const ResId& name) const { return find(type, name) != nullptr; }
  // Replaces the resource of this type, name and language, or adds it.
  void set(const ResId& type, const ResId& name, uint16_t language, std::vector<uint8_t> data);
  // Deletes the resource of this type, name and language; false when there was none.
  bool remove(const ResId& type, const ResId& name, uint16_t language);

  // The image with its resource section rebuilt from resources(): laid where the old one was
  // (later sections moved when they are the base-relocation section only, otherwise the new
  // section must fit before the next one), the section table, image size, resource directory
  // entry, initialized-data size and checksum updated. A certificate table is dropped: the
  // signature no longer covers the image. None, with the reason, when it cannot be laid out.
  std::optional<std::vector<uint8_t>> write(std::string* error = nullptr) const;

 private:
  std::vector<uint8_t> bytes_;
  bool plus_ = false;
  size_t pe_offset_ = 0;        // "PE\0\0"
  size_t optional_offset_ = 0;  // the optional header
  size_t section_table_ = 0;
  uint32_t file_alignment_ = 0, section_alignment_ = 0;
  uint32_t data_dir_count_ = 0;
  std::vector<Section> sections_;
  std::vector<Resource> resources_;
  int rsrc_section_ = -1;  // the section the resource directory starts, -1 when none
};

// The PE checksum of an image whose checksum field lies at checksum_offset (that field is
// counted as zero).
uint32_t pe_checksum(std::span<const uint8_t> image, size_t checksum_offset);

// The fixed file version (most significant half << 32 | least significant half) of the first
// version resource; none when the image has none or it is malformed.
std::optional<uint64_t> fixed_file_version(const Image& image);
// The same from a version resource's bytes.
std::optional<uint64_t> fixed_file_version(std::span<const uint8_t> version_resource);

}  // namespace quilo::pe
