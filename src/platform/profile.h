// Profile (INI) files with the rules of the Windows profile functions:
// sections and keys are found without regard to letter case, values are trimmed of blanks
// and of one pair of surrounding double quotes, lines that are not touched are written back
// as they were, a new key goes at the end of its section and a new section at the end of
// the file. Files are written whole to a temporary file and renamed over the old one, with
// mode 0600, so a crash during a save never leaves a truncated file; the directory is synced
// after the rename, so a power cut cannot lose a save that returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilo {

class ProfileFile {
 public:
  // Reads the file; a missing file gives an empty document and returns true.
  // Returns false (errno set) when the file exists but cannot be read.
  bool load(const std::string& path);
  // Parses text (for tests and in-memory use).
  void parse(std::string_view text);

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // Sets or adds a key. value nullptr deletes the key.
  void set(std::string_view section, std::string_view key, const char* value);
  void erase_section(std::string_view section);
  std::vector<std::string> keys(std::string_view section) const;

  std::string text() const;  // lines joined with "\n"
  // Writes the document to path (temporary file + rename, mode 0600).
  // Returns false with errno set when it cannot be written.
  bool save(const std::string& path) const;

 private:
  // Lines are kept per section (the lines before the first header form section 0, which
  // has no name), with an index of the keys of each section, so that lookups in files of
  // thousands of keys stay fast.
  struct Section {
    bool has_header = false;
    std::string name;                 // lower case, trimmed
    std::vector<std::string> lines;   // lines[0] is the header when has_header
    std::unordered_map<std::string, size_t> keys;  // lower-case key -> line of its first use
    size_t last_key = 0;              // line of the last key (0: none)
  };
  Section* find_section(std::string_view section);
  const Section* find_section(std::string_view section) const;
  void index_section(Section& s);
  void index_sections();

  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> section_index_;  // lower-case name -> first section
  bool crlf_ = false;                                       // file used "\r\n" line ends
};

// What a settings file looks like before it is used: whether it exists and can be read,
// whether it holds anything, and the lines that are neither a section header, a key, a comment
// nor blank (1-based line numbers with their text).
struct ProfileHealth {
  bool exists = false;
  int read_error = 0;  // errno when it exists but cannot be read
  bool empty = false;  // exists and holds no section and no key
  std::vector<std::pair<int, std::string>> unreadable_lines;
};
ProfileHealth check_profile(const std::string& path);

// Removes the temporary files that saves of path leave when the process dies mid-save
// ("<name>.tmp.<pid>.<n>" beside it, nothing else). Returns the names removed.
std::vector<std::string> remove_stale_profile_temporaries(const std::string& path);

// Reads one key: the value, or nothing when the file, section or key is absent.
std::optional<std::string> profile_read(const std::string& path, std::string_view section,
                                        std::string_view key);
// Writes one key (value nullptr deletes it). Returns false with errno set on failure.
bool profile_write(const std::string& path, std::string_view section, std::string_view key,
                   const char* value);

}  // namespace quilo
