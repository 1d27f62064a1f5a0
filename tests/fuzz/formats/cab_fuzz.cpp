// Cabinets and compressed files from outside: the bytes are written to a file in a private
// directory and one member is taken out. No crash, nothing written but the destination, and
// nothing at all when the extraction fails. Input: the archive's bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/cabinet.h"
#include "platform/temp_dir.h"

namespace {

int entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quilo::test::TempDir tmp;
  if (tmp.path().empty()) return 0;
  const std::string& dir = tmp.path();
  const std::string in_dir = dir + "/in", out_dir = dir + "/out";
  mkdir(in_dir.c_str(), 0700);
  mkdir(out_dir.c_str(), 0700);
  // Named like a compressed single file, so SZDD and KWAJ inputs can match their member.
  const std::string archive = in_dir + "/DRIVER.SY_";
  const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
  }
  const std::string dest = out_dir + "/driver.sys";
  std::string error;
  for (const char* wanted : {"DRIVER.SYS", "a.txt"}) {
    const bool ok = quilo::extract_cabinet_file(archive, wanted, dest, &error);
    if (entries(out_dir) != (ok ? 1 : 0)) abort();
    if (!ok && error.empty()) abort();
    if (entries(in_dir) != 1) abort();
    unlink(dest.c_str());
  }
  return 0;
}
