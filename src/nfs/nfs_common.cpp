// What both NFS versions do to the export: handles to objects, attributes, and the file
// operations behind their procedures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nfs/nfs_common.h"
#include "nfs/nfs_program.h"
#include "platform/attribute_stream.h"
#include "platform/file_io.h"
#include "platform/log_sink.h"

namespace quilo::nfs {

// Any errno not listed becomes kNfsErrIo. EPERM, EACCES and EXDEV all become kNfsErrAcces, and
// EDQUOT becomes kNfsErrNoSpc.
uint32_t status_from_errno(int err) {
  switch (err) {
    case 0: return kNfsOk;
    case ENOENT: return kNfsErrNoEnt;
    case EPERM:
    case EACCES:
    case EXDEV: return kNfsErrAcces;
    case EEXIST: return kNfsErrExist;
    case ENOTDIR: return kNfsErrNotDir;
    case EISDIR: return kNfsErrIsDir;
    case EINVAL: return kNfsErrInval;
    case EFBIG: return kNfsErrFbig;
    case ENOSPC:
    case EDQUOT: return kNfsErrNoSpc;
    case EROFS: return kNfsErrRofs;
    case ENAMETOOLONG: return kNfsErrNameTooLong;
    case ENOTEMPTY: return kNfsErrNotEmpty;
    default: return kNfsErrIo;
  }
}

void write_fattr3(O_Stream& out, const NfsAttr& a) {
  out.u32(a.type);
  out.u32(a.mode);
  out.u32(a.nlink);
  out.u32(a.uid);
  out.u32(a.gid);
  out.u64(a.size);
  // The bytes used are reported as the size.
  out.u64(a.size);  // used
  out.u32(0), out.u32(0);  // rdev
  out.u64(kFsid);
  out.u64(a.fileid);
  // Only whole seconds are sent; the nanoseconds field is always 0.
  out.u32(a.atime), out.u32(0);
  out.u32(a.mtime), out.u32(0);
  out.u32(a.ctime), out.u32(0);
}

const CRPCProg_NFS::Procedure* CRPCProg_NFS::FindProcedure(std::span<const Procedure> table,
                                                         uint32_t number) {
  // A linear search; null when the table has no such number.
  const auto p = std::find_if(table.begin(), table.end(),
                              [number](const Procedure& e) { return e.number == number; });
  return p == table.end() ? nullptr : &*p;
}

// ---------------------------------------------------------------------------------------------
// Objects

uint32_t CRPCProg_NFS::Resolve(std::span<const uint8_t> handle, size_t size, Object* o) const {
  // The handle must hold an index, the path table must still know it, and the path must lie under
  // this export. Each failure is reported as stale.
  const auto index = handle_index(handle, size);
  if (!index) return kNfsErrStale;
  const auto path = table_.PathOf(*index);
  if (!path) return kNfsErrStale;
  auto rel = fs_->Relative(*path);
  if (!rel) return kNfsErrStale;
  o->index = *index;
  o->rel = std::move(*rel);
  return kNfsOk;
}

uint32_t CRPCProg_NFS::Enter(const std::string& rel, uint32_t* index) const {
  const std::string full = fs_->Full(rel);
  // A full path longer than kMaxPathLength gets no handle and is reported as stale.
  if (full.size() > kMaxPathLength) return kNfsErrStale;
  const auto i = table_.Lookup(full);
  if (!i) {
    // exchange makes the table-full message appear once per process, however many lookups fail.
    if (!table_full_logged_.exchange(true))
      process_log().printf(kLogFailure, "NFS Err: the path table is full (%zu paths); new paths get no handle",
                           kPathTableLimit);
    return kNfsErrIo;
  }
  *index = *i;
  return kNfsOk;
}

uint32_t CRPCProg_NFS::ResolveChild(const Object& dir, std::string_view name, bool allow_dots,
                                    Object* o, bool v2) const {
  // Version 2 reports an invalid name or an unwanted dot name as kNfsErrAcces, and version 3 as
  // kNfsErrInval.
  switch (check_name(name)) {
    case NameCheck::kInvalid:
      return v2 ? kNfsErrAcces : kNfsErrInval;
    case NameCheck::kTooLong:
      return kNfsErrNameTooLong;
    case NameCheck::kDot:
      if (!allow_dots) return v2 ? kNfsErrAcces : kNfsErrInval;
      *o = dir;
      return kNfsOk;
    case NameCheck::kDotDot:
      if (!allow_dots) return v2 ? kNfsErrAcces : kNfsErrInval;
      o->rel = parent_path(dir.rel);  // the root's parent is the root
      return Enter(o->rel, &o->index);
    case NameCheck::kOk:
      break;
  }
  o->rel = child_path(dir.rel, name);
  return Enter(o->rel, &o->index);
}

int CRPCProg_NFS::Attributes(const Object& o, NfsAttr* a, struct stat* stat_out) const {
  struct stat st{};
  std::optional<uint16_t> stream;
  // One path descriptor for the stat and the stream (never opening a device to look at it).
  UniqueFd fd(fs_->Open(o.rel, O_PATH));
  // Returns an errno value, not an NFS status.
  if (!fd) return errno;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (options_.streams) {
    if (auto known = fs_->streams().Find(st)) {
      stream = *known;
    } else {
      stream = ExportFs::StreamOf(fd.get());
      fs_->streams().Store(st, stream);
    }
  }
  *a = map_attributes(st, stream, o.index, attr_options_);
  if (stat_out) *stat_out = st;
  return 0;
}

bool CRPCProg_NFS::Exists(const Object& o) const {
  struct stat st{};
  return fs_->Stat(o.rel, &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// File operations shared by both versions

uint32_t CRPCProg_NFS::WriteData(const Object& o, uint64_t offset, std::span<const uint8_t> data,
                                 bool sync, size_t* written) const {
  *written = 0;
  UniqueFd fd(fs_->Open(o.rel, O_WRONLY));
  // Only ENOENT and EISDIR keep their own status on open; every other failure is kNfsErrIo.
  if (!fd) return errno == ENOENT ? kNfsErrNoEnt : errno == EISDIR ? kNfsErrIsDir : kNfsErrIo;
  // offset + size must fit in off_t. For example, offset INT64_MAX-10 with 20 bytes gives
  // kNfsErrFbig.
  if (offset > uint64_t(INT64_MAX) - data.size()) return kNfsErrFbig;
  size_t done = 0;
  // Short writes continue from where they stopped, and EINTR is retried. written stays 0 unless
  // every byte is written (and synced when asked).
  while (done < data.size()) {
    const ssize_t n = pwrite(fd.get(), data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    done += size_t(n);
  }
  if (sync && fdatasync(fd.get()) != 0) return kNfsErrIo;
  *written = done;
  return kNfsOk;
}

uint32_t CRPCProg_NFS::CreateFile(const Object& o, int mode_kind, bool truncate) const {
  std::string leaf;
  UniqueFd dir(fs_->OpenParent(o.rel, &leaf));
  if (!dir) return status_from_errno(errno);
  // O_NOFOLLOW keeps a symbolic link at the leaf from being followed. Only the guarded mode adds
  // O_EXCL, so an existing name then gives EEXIST, which maps to kNfsErrExist.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (mode_kind == kCreateGuarded) flags |= O_EXCL;
  if (truncate) flags |= O_TRUNC;
  UniqueFd fd(openat(dir.get(), leaf.c_str(), flags, 0644));
  // The descriptor is closed on return; only the creation matters.
  if (!fd) return status_from_errno(errno);
  return kNfsOk;
}

uint32_t CRPCProg_NFS::MakeDirectory(const Object& o) const {
  std::string leaf;
  UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
  if (!pd) return status_from_errno(errno);
  return mkdirat(pd.get(), leaf.c_str(), 0755) == 0 ? kNfsOk : status_from_errno(errno);
}

uint32_t CRPCProg_NFS::Unlink(const Object& o, bool directory) const {
  std::string leaf;
  UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
  if (!pd) return status_from_errno(errno);
  // AT_REMOVEDIR is set for directories, so a non-empty one fails with ENOTEMPTY, which maps to
  // kNfsErrNotEmpty.
  if (unlinkat(pd.get(), leaf.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return status_from_errno(errno);
  return kNfsOk;
}

uint32_t CRPCProg_NFS::ApplyMode(const Object& o, uint32_t mode) const {
  // With streams, the permission bits go into the stream and the file's own mode is left alone.
  if (options_.streams)
    return fs_->SetStreamPermissions(o.rel, uint16_t(mode & kAttributePermissionMask)) ? kNfsOk
                                                                                        : kNfsErrInval;
  // Without streams only the owner-write bit means anything: the file's read-only state.
  UniqueFd fd(fs_->Open(o.rel, O_PATH));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0) return kNfsErrInval;
  mode_t m = st.st_mode & 07777;
  // Setting 0200 adds the owner's write bit, and clearing it removes all three write bits. For
  // example, file mode 0664 with requested mode 0444 becomes 0444, and 0444 with 0600 becomes
  // 0644.
  m = (mode & 0200) ? (m | S_IWUSR) : (m & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
  // fchmod does not accept an O_PATH descriptor, so the change goes through the descriptor's /proc
  // link.
  const std::string p = "/proc/self/fd/" + std::to_string(fd.get());
  return chmod(p.c_str(), m) == 0 ? kNfsOk : kNfsErrInval;
}

uint32_t CRPCProg_NFS::Truncate(const Object& o, uint64_t size) const {
  if (size > uint64_t(INT64_MAX)) return kNfsErrFbig;
  UniqueFd fd(fs_->Open(o.rel, O_WRONLY));
  if (!fd) return status_from_errno(errno);
  return ftruncate(fd.get(), off_t(size)) == 0 ? kNfsOk : status_from_errno(errno);
}

uint32_t CRPCProg_NFS::Rename(const Object& from, const Object& to) const {
  // Checking first makes a missing source report kNfsErrNoEnt rather than whatever the parent
  // opens or renameat would give.
  if (!Exists(from)) return kNfsErrNoEnt;
  std::string from_leaf, to_leaf;
  UniqueFd from_dir(fs_->OpenParent(from.rel, &from_leaf));
  UniqueFd to_dir(fs_->OpenParent(to.rel, &to_leaf));
  if (!from_dir || !to_dir) return kNfsErrNoEnt;
  if (renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) != 0)
    return status_from_errno(errno);
  // The path table follows the move, so handles to the old path now name the new one.
  table_.Rename(fs_->Full(from.rel), fs_->Full(to.rel));
  return kNfsOk;
}

uint32_t CRPCProg_NFS::MakeSymlink(const Object& o, std::string_view target, uint32_t mode) const {
  // A symbolic link is kept as a regular file holding the target, with kAttributeSymlink set in
  // its stream. It exists only on exports with streams.
  if (!options_.streams) return kNfsErrNotSupp;
  if (target.empty() || target.size() > kMaxLinkTarget) return kNfsErrInval;
  std::string leaf;
  UniqueFd dir(fs_->OpenParent(o.rel, &leaf));
  if (!dir) return status_from_errno(errno);
  // O_EXCL makes an existing name fail with kNfsErrExist.
  UniqueFd fd(openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return status_from_errno(errno);
  if (!write_all(fd.get(), reinterpret_cast<const uint8_t*>(target.data()), target.size()))
    return kNfsErrIo;
  // The data descriptor is closed before the stream is written through a new open of the same
  // name.
  fd.reset();
  if (!fs_->WriteStream(o.rel, uint16_t(kAttributeSymlink | (mode & kAttributePermissionMask))))
    return kNfsErrIo;
  return kNfsOk;
}

bool CRPCProg_NFS::ReadTarget(const Object& o, const NfsAttr& a, std::string* target) const {
  UniqueFd fd(fs_->Open(o.rel, O_RDONLY));
  // Reads a.size bytes from offset 0, and succeeds only when every one is read.
  target->resize(size_t(a.size));
  return fd && pread_full(fd.get(), reinterpret_cast<uint8_t*>(target->data()), target->size(), 0) ==
                   ssize_t(target->size());
}

}  // namespace quilo::nfs
