// A private temporary directory for one test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/host.h"

namespace quilo::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = quilo::temp_directory() + "/quilo-platform-test-XXXXXX";
    // mkdtemp replaces the XXXXXX and creates the directory; if it fails, path_ stays empty, which
    // tests check.
    if (char* p = mkdtemp(pattern.data())) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // No copies, so only one object ever removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quilo::test
