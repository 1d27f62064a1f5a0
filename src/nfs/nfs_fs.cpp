/*
 * Gives NFS procedures access to one exported directory. Every name is opened with openat2
 * relative to a path descriptor of the root, and Stat, OpenParent and the stream functions all
 * build on Open. The attribute stream is a two-byte extended attribute, low byte first. It is read
 * from an open descriptor, from the /proc link of an O_PATH descriptor, or from a directory entry
 * through getxattrat, with a /proc fallback kept in a process-wide flag. Helpers for paths
 * relative to the root, entry-name checks and the mapping of stat data to NFS attributes complete
 * it.
 */
#include "nfs/nfs_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/attribute_stream.h"

namespace quilo::nfs {

ExportFs::ExportFs(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // When the open fails, ok() reports false and every later Open fails.
  root_fd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> ExportFs::Relative(const std::string& full) const {
  if (full == root_) return std::string();
  // For example, with root "/srv/x", "/srv/x/a/b" gives "a/b", while "/srv/xy" gives nullopt
  // because the next character is not '/'. With root "/", "/a" gives "a".
  if (full.size() > root_.size() + 1 && full.compare(0, root_.size(), root_) == 0 &&
      (full[root_.size()] == '/' || root_ == "/"))
    return full.substr(root_ == "/" ? 1 : root_.size() + 1);
  return std::nullopt;
}

int ExportFs::Open(const std::string& rel, int flags, mode_t mode) const {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // The mode is passed only with O_CREAT; openat2 takes no mode otherwise.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // RESOLVE_NO_MAGICLINKS refuses /proc-style links met during resolution.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // An empty rel opens "." — the root itself.
    const long fd = syscall(SYS_openat2, root_fd_.get(), rel.empty() ? "." : rel.c_str(), &how,
                            sizeof how);
    // EAGAIN is retried; any other result is returned as it is.
    if (fd >= 0 || errno != EAGAIN) return int(fd);
  }
}

int ExportFs::Stat(const std::string& rel, struct stat* st) const {
  UniqueFd fd(Open(rel, O_PATH));
  if (!fd) return errno;
  return fstat(fd.get(), st) == 0 ? 0 : errno;
}

int ExportFs::OpenParent(const std::string& rel, std::string* leaf) const {
  const size_t slash = rel.rfind('/');
  *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return Open(parent_path(rel), O_PATH | O_DIRECTORY);
}

// The stream is reached through a descriptor opened below the root (the platform's path
// functions would resolve the name again, outside the kernel's check).
namespace {

int open_for_stream(const ExportFs& fs, const std::string& rel) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  return fs.Open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

std::optional<uint16_t> fd_stream(int fd) {
  uint8_t b[2];
  // Only a value of exactly two bytes counts. For example, bytes {5, 1} give 261.
  if (fgetxattr(fd, kAttributeStreamName, b, sizeof b) != 2) return std::nullopt;
  return uint16_t(b[0] | b[1] << 8);
}

bool fd_write_stream(int fd, uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  // Flags 0 create the attribute or replace it.
  return fsetxattr(fd, kAttributeStreamName, b, sizeof b, 0) == 0;
}

}  // namespace

// getxattrat (Linux 6.13) reads an attribute of a name relative to a directory descriptor (not
// of a path descriptor itself: EBADF); older kernels answer ENOSYS and the name is reached
// through the /proc link of the directory's descriptor.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

namespace {

// Field order and sizes must match the kernel's structure passed to the syscall.
struct XattrArgs {  // struct xattr_args of the kernel
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Once ENOSYS is seen, later calls skip the syscall. Relaxed order is enough because a stale false
// only costs one more ENOSYS.
std::atomic<bool> g_no_getxattrat{false};

// 2 bytes of the stream through getxattrat; -1 with errno (ENOSYS: not available).
long stream_at(int dir_fd, const char* name, unsigned at_flags, uint8_t (&b)[2]) {
#ifdef SYS_getxattrat
  if (!g_no_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(b), sizeof b, 0};
    const long n = syscall(SYS_getxattrat, dir_fd, name, at_flags, kAttributeStreamName, &args,
                           sizeof args);
    // Any answer other than ENOSYS, success or error, goes to the caller.
    if (n >= 0 || errno != ENOSYS) return n;
    g_no_getxattrat.store(true, std::memory_order_relaxed);
  }
#else
  (void)dir_fd, (void)name, (void)at_flags, (void)b;
#endif
  // Without the syscall, ENOSYS sends the caller to the /proc fallback.
  errno = ENOSYS;
  return -1;
}

std::optional<uint16_t> stream_value(long n, const uint8_t (&b)[2]) {
  // An error, or any length other than two, means no stream.
  if (n != 2) return std::nullopt;
  return uint16_t(b[0] | b[1] << 8);
}

}  // namespace

std::optional<uint16_t> ExportFs::StreamOf(int path_fd) {
  uint8_t b[2];
  // A path descriptor carries no extended attributes itself: its /proc link leads to the file.
  const std::string p = "/proc/self/fd/" + std::to_string(path_fd);
  // getxattr follows the link to the file the descriptor names.
  return stream_value(getxattr(p.c_str(), kAttributeStreamName, b, sizeof b), b);
}

std::optional<uint16_t> ExportFs::StreamAt(int dir_fd, const char* name) {
  uint8_t b[2];
  const long n = stream_at(dir_fd, name, AT_SYMLINK_NOFOLLOW, b);
  if (n >= 0 || errno != ENOSYS) return stream_value(n, b);
  // lgetxattr does not follow a link at the last name, matching AT_SYMLINK_NOFOLLOW on the
  // getxattrat path.
  const std::string p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  return stream_value(lgetxattr(p.c_str(), kAttributeStreamName, b, sizeof b), b);
}

std::optional<uint16_t> ExportFs::ReadStream(const std::string& rel) const {
  UniqueFd fd(open_for_stream(*this, rel));
  if (!fd) return std::nullopt;
  return fd_stream(fd.get());
}

bool ExportFs::SetStreamPermissions(const std::string& rel, uint16_t permissions) const {
  UniqueFd fd(open_for_stream(*this, rel));
  if (!fd) return false;
  const auto old = fd_stream(fd.get());
  // Non-permission bits of the old value, such as the symlink flag, are kept. With no readable
  // stream they start at 0.
  const uint16_t keep = old ? uint16_t(*old & ~kAttributePermissionMask) : 0;
  return fd_write_stream(fd.get(), uint16_t(keep | (permissions & kAttributePermissionMask)));
}

bool ExportFs::WriteStream(const std::string& rel, uint16_t value) const {
  UniqueFd fd(open_for_stream(*this, rel));
  return fd && fd_write_stream(fd.get(), value);
}

std::string child_path(const std::string& rel, std::string_view name) {
  // For example, "" with "a" gives "a", and "a" with "b" gives "a/b".
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

std::string parent_path(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  // For example, "a/b" gives "a", and "a" gives "", so the root stays its own parent.
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

NameCheck check_name(std::string_view name) {
  // Validity is checked before length, so a 300-byte name holding '/' is kInvalid, not kTooLong.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return NameCheck::kInvalid;
  if (name.size() > kMaxNameLength) return NameCheck::kTooLong;
  if (name == ".") return NameCheck::kDot;
  if (name == "..") return NameCheck::kDotDot;
  return NameCheck::kOk;
}

NfsAttr map_attributes(const struct stat& st, std::optional<uint16_t> stream, uint64_t fileid,
                       const AttrOptions& options) {
  NfsAttr a;
  const bool use_stream = options.streams && stream.has_value();
  // The stream's symlink bit overrides the type from stat.
  if (use_stream && (*stream & kAttributeSymlink)) a.type = kTypeLink;
  else if (S_ISREG(st.st_mode)) a.type = kTypeRegular;
  else if (S_ISDIR(st.st_mode)) a.type = kTypeDirectory;
  else if (S_ISCHR(st.st_mode)) a.type = kTypeCharacter;
  else if (S_ISBLK(st.st_mode)) a.type = kTypeBlock;
  else if (S_ISSOCK(st.st_mode)) a.type = kTypeSocket;
  else if (S_ISFIFO(st.st_mode)) a.type = kTypeFifo;
  if (use_stream) {
    a.mode = *stream & kAttributePermissionMask;
  } else {
    // The owner's read and write bits are widened to all three classes. For example, a file with
    // 0400 gets 0444. A directory with owner rw gets 0666 | 0111 = 0777.
    if (st.st_mode & S_IRUSR) a.mode |= 0444;
    if (st.st_mode & S_IWUSR) a.mode |= 0222;
    // A directory clients could not search would be of no use: search follows read.
    if (a.type == kTypeDirectory) a.mode |= (a.mode & 0444) >> 2;
  }
  a.nlink = uint32_t(st.st_nlink);
  a.uid = options.uid;
  a.gid = options.gid;
  a.size = uint64_t(st.st_size);
  a.fileid = fileid;
  // Times are cut to the low 32 bits of whole seconds.
  a.atime = uint32_t(st.st_atim.tv_sec);
  a.mtime = uint32_t(st.st_mtim.tv_sec);
  a.ctime = uint32_t(st.st_ctim.tv_sec);
  return a;
}

}  // namespace quilo::nfs
