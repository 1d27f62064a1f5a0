// The lease journal: lease values appended to a file beside the settings file and synced
// before the answers that depend on them leave, then folded into the settings file's DHCP
// section (at start, on a clean stop and when the journal has grown), where they keep their
// stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dhcp/lease_pool.h"
#include "platform/unique_fd.h"

namespace quilo::dhcp {

using LeaseValues = std::vector<std::pair<std::string, std::string>>;

// One journal line: key, tab, value, tab, eight hex digits of a hash over both, newline.
std::string journal_line(const std::string& key, const std::string& value);
// The whole lines of a journal's bytes, up to the first one that is cut or damaged; *good is
// the number of bytes they take.
LeaseValues parse_journal(const std::string& bytes, size_t* good);

class JournalLeaseStore : public LeaseStore {
 public:
  struct Backing {
    // A value of the settings file's DHCP section.
    std::function<std::optional<std::string>(const std::string&)> read;
    // Writes values into the DHCP section and syncs the file and its directory.
    std::function<bool(const LeaseValues&)> save;
  };

  JournalLeaseStore() = default;
  JournalLeaseStore(std::string path, Backing backing, size_t fold_bytes);

  // Opens (or creates) the journal and reads the values it holds. False with a reason.
  bool open(std::string* error);
  void close();
  const std::string& path() const { return path_; }
  size_t bytes() const { return bytes_; }
  void set_fold_bytes(size_t n) { fold_bytes_ = n; }

  // Writes the journal's values into the settings file, then empties the journal.
  bool fold(std::string* error);

  std::optional<std::string> read(const std::string& key) override;
  void write(const std::string& key, const std::string& value) override;
  bool commit(std::string* error) override;
  void discard() override { staged_.clear(); }

 private:
  std::string path_;
  Backing backing_;
  size_t fold_bytes_ = 0;
  UniqueFd fd_;
  size_t bytes_ = 0;
  std::map<std::string, std::string> journal_;  // what the journal holds, by key
  LeaseValues staged_;
};

}  // namespace quilo::dhcp
