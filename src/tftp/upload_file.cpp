/*
 * Writes a file under a hidden temporary name beside its target, then renames it over the target,
 * so readers never see a partial file. PendingFile holds the descriptor and both names until
 * commit or discard. remove_leftover_temps deletes temporaries left by killed writers.
 */
#include "tftp/upload_file.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/file_io.h"

namespace quilo::tftp {

bool is_temp_name(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  // Both separators count, so "a/b\.quilo-part-x" yields base ".quilo-part-x".
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.substr(0, kTempPrefix.size()) == kTempPrefix;
}

bool PendingFile::create(const std::string& final_path) {
  // Dropping any earlier uncommitted temporary lets one PendingFile be reused.
  discard();
  size_t slash = final_path.find_last_of('/');
  // The directory keeps its trailing slash, so the temporary file shares the target's filesystem
  // and rename can replace it in one step.
  std::string dir = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  std::string tmpl = dir + std::string(kTempPrefix) + "XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL: never through a link, never an existing file.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_.reset(fd);
  temp_ = std::move(tmpl);
  final_ = final_path;
  if (::fchmod(fd, 0644) != 0) {
    // Saved because discard's unlink may overwrite errno.
    const int err = errno;
    discard();
    errno = err;
    return false;
  }
  return true;
}

bool PendingFile::commit() {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  // close reports a delayed write error (NFS, quota) that the writes did not.
  int rc = ::close(fd_.release());
  if (rc == 0) rc = ::rename(temp_.c_str(), final_.c_str());
  if (rc != 0) {
    const int err = errno;
    discard();
    errno = err;
    return false;
  }
  temp_.clear();
  committed_ = true;
  return true;
}

void PendingFile::discard() {
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool replace_file(const std::string& path, const void* bytes, size_t n) {
  PendingFile f;
  if (!f.create(path)) return false;
  if (!write_all(f.fd(), static_cast<const uint8_t*>(bytes), n)) return false;
  return f.commit();
}

namespace {

std::mutex g_sweep_mutex;
// nftw gives its callback no user pointer, so results go through this global while g_sweep_mutex
// is held.
std::vector<std::string>* g_swept = nullptr;

int sweep_one(const char* path, const struct stat* st, int type, FTW* ftw) {
  // FTW_SKIP_SUBTREE works only because nftw is called with FTW_ACTIONRETVAL.
  if (type == FTW_D && ftw->level > 32) return FTW_SKIP_SUBTREE;
  if (type == FTW_F && S_ISREG(st->st_mode) && is_temp_name(path) && ::unlink(path) == 0)
    g_swept->push_back(path);
  return FTW_CONTINUE;
}

}  // namespace

std::vector<std::string> remove_leftover_temps(const std::string& root) {
  std::vector<std::string> removed;
  if (root.empty()) return removed;
  std::lock_guard lock(g_sweep_mutex);
  g_swept = &removed;
  ::nftw(root.c_str(), sweep_one, 16, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
  g_swept = nullptr;
  return removed;
}

}  // namespace quilo::tftp
