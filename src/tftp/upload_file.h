// Files the TFTP service writes beside the files it serves (uploads, "dir.txt", "<file>.md5"):
// written under a hidden temporary name in the same directory, created exclusively (a link in
// place of the name is never followed), then renamed over the final name. A failed or stopped
// write removes its temporary file and leaves the old file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::tftp {

// Every temporary name starts with this; nothing with it is listed or served.
constexpr std::string_view kTempPrefix = ".quilo-part-";

// True when the last component of path is one of our temporary names.
bool is_temp_name(std::string_view path);

// A temporary file beside final_path, removed by the destructor unless committed.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file (mode 0644). False with errno set.
  bool create(const std::string& final_path);
  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }
  // Flushes, closes and renames over the final name. False with errno set (the temporary
  // file is then removed).
  bool commit();
  bool committed() const { return committed_; }
  // Removes the temporary file, if any.
  void discard();

 private:
  UniqueFd fd_;
  std::string temp_, final_;
  bool committed_ = false;
};

// Writes bytes as the whole new content of path through a PendingFile.
bool replace_file(const std::string& path, const void* bytes, size_t n);

// Removes temporary files left below root by a transfer that a kill ended (only regular
// files whose names carry kTempPrefix; links are not followed). Returns the paths removed.
std::vector<std::string> remove_leftover_temps(const std::string& root);

}  // namespace quilo::tftp
