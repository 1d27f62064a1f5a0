/*
 * File helpers of the BINL add-on over plain POSIX calls: finding names below a directory, testing
 * for regular files and directories, creating directory chains, whole-file reads, replacing and
 * create-new writes, writes at an offset, copies and removals. Each helper that creates, renames
 * or removes a file calls path_cache_clear, so later lookups without regard to case do not see a
 * stale directory listing. below tries the exact spelling first and falls back to
 * resolve_below_root only on a miss or a ".." component.
 */
#include "binl/binl_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/path_layer.h"
#include "platform/unique_fd.h"

namespace quilo::binl {

// Joins the components with '/' and drops empty and "." parts, so "a\\\\.\\b" gives dir/a/b. A
// ".." anywhere sends the whole name to resolve_below_root instead. lstat matches a symlink
// without following it.
std::string below(const std::string& dir, std::string_view name) {
  // The name as written is the common case and costs one lstat; only a miss looks for the
  // components without regard to case.
  std::string exact = dir;
  for (size_t i = 0; i < name.size();) {
    size_t j = name.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") return resolve_below_root(dir, name).path;
    if (!part.empty() && part != ".") {
      exact += '/';
      exact.append(part);
    }
    // Steps past the separator; at the last component i becomes size + 1 and the loop ends.
    i = j + 1;
  }
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  return resolve_below_root(dir, name).path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries mkdir on every prefix ending before a '/' and on the full path, ignoring failures such as
// EEXIST; the final directory_exists decides the result. Starting at 1 keeps a lone leading '/'
// from being passed.
bool make_directories(const std::string& path) {
  if (directory_exists(path)) return true;
  bool made = false;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) == 0) made = true;
    }
  }
  // The cache is cleared only when some mkdir actually created a directory.
  if (made) path_cache_clear();
  return directory_exists(path);
}

// The length comes from fstat and is capped by max; the vector is cut to the bytes pread_full
// returned. Directories and other non-regular files fail.
bool read_file(const std::string& path, std::vector<uint8_t>* out, size_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t n = static_cast<size_t>(st.st_size);
  if (max && n > max) n = max;
  out->resize(n);
  const ssize_t got = pread_full(fd.get(), out->data(), n, 0);
  if (got < 0) return false;
  out->resize(static_cast<size_t>(got));
  return true;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  // The temporary sits beside the target, so the rename stays within one filesystem and the target
  // is replaced in one step.
  const std::string tmp = path + ".quilo-new";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    if (!write_all(fd.get(), static_cast<const uint8_t*>(data), size)) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  // The descriptor was closed at the end of the block above, before the rename.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  path_cache_clear();
  return true;
}

bool write_new_file(const std::string& path, const void* data, size_t size) {
  // O_EXCL makes an existing file fail with EEXIST; a failed write removes the partial file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  path_cache_clear();
  if (!write_all(fd.get(), static_cast<const uint8_t*>(data), size)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool write_at(const std::string& path, const void* data, size_t size, uint64_t offset) {
  // Without O_CREAT or O_TRUNC the file must exist and keeps its other bytes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  return write_all(fd.get(), static_cast<const uint8_t*>(data), size);
}

// The whole source is held in memory; the destination goes through write_file.
bool copy_file(const std::string& from, const std::string& to) {
  std::vector<uint8_t> bytes;
  if (!read_file(from, &bytes)) return false;
  return write_file(to, bytes.data(), bytes.size());
}

void remove_file(const std::string& path) {
  // Errors are ignored; the cache is cleared only on a successful unlink.
  if (::unlink(path.c_str()) == 0) path_cache_clear();
}

}  // namespace quilo::binl
