/*
 * Builds dir.txt by listing a directory's regular files, skipping uploads in progress, into one
 * text that is passed to replace_file in a single call. A process-wide try-lock keeps concurrent
 * rebuilds from overlapping.
 */
#include "tftp/dir_txt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/directory_line.h"
#include "tftp/upload_file.h"

namespace quilo::tftp {

std::string dir_txt_line(const std::string& name, time_t created, long long size) {
  return directory_line(name.c_str(), created, size) + "\r\n";
}

bool write_dir_txt(const std::string& dir) {
  static std::mutex writer;
  // try_to_lock makes a second caller give up at once instead of queuing behind the current
  // writer.
  std::unique_lock lock(writer, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::string text;
  while (dirent* e = readdir(d)) {
    if (is_temp_name(e->d_name)) continue;  // an upload in progress
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    // stat follows links, so a link to a file is listed with its target's size. The date column
    // gets the modification time.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    text += dir_txt_line(e->d_name, st.st_mtime, st.st_size);
  }
  closedir(d);
  // Written beside and renamed over: a link named dir.txt is replaced, never written through.
  return replace_file(dir + "/dir.txt", text.data(), text.size());
}

}  // namespace quilo::tftp
