// The exported directory as the NFS procedures reach it. Every name is resolved below the
// export's root by the kernel (openat2 with RESOLVE_IN_ROOT): ".." stops at the root and
// symbolic links inside the export are followed as if the root were "/", so no request leaves
// the export. Also the attribute mapping: what a client sees of a file's stat record and its
// attribute stream.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nfs/stream_cache.h"
#include "platform/unique_fd.h"

namespace quilo::nfs {

class ExportFs {
 public:
  // root: an absolute directory path (a trailing '/' is dropped).
  explicit ExportFs(std::string root);
  bool ok() const { return root_fd_.valid(); }
  const std::string& root() const { return root_; }

  // The part of a full path below the root ("" for the root itself), or nullopt when the path
  // is not this export's.
  std::optional<std::string> Relative(const std::string& full) const;
  std::string Full(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // openat2 below the root; -1 with errno set on failure.
  int Open(const std::string& rel, int flags, mode_t mode = 0) const;
  // stat of rel (links inside the export followed); 0 or an errno value.
  int Stat(const std::string& rel, struct stat* st) const;
  // The directory holding rel, opened as a path (for the *at calls), and rel's last name.
  int OpenParent(const std::string& rel, std::string* leaf) const;

  // The attribute stream of rel (nullopt: none or unreadable).
  std::optional<uint16_t> ReadStream(const std::string& rel) const;
  // The stream of a file open as a path (O_PATH).
  static std::optional<uint16_t> StreamOf(int fd);
  // The stream of the entry `name` (one component, no link followed) of the directory open as
  // dir_fd: one lookup of that name, not a walk through /proc.
  static std::optional<uint16_t> StreamAt(int dir_fd, const char* name);
  bool SetStreamPermissions(const std::string& rel, uint16_t permissions) const;
  bool WriteStream(const std::string& rel, uint16_t value) const;
  // Streams read lately, valid while a file's change time stays the same.
  StreamCache& streams() const { return streams_; }

 private:
  std::string root_;
  UniqueFd root_fd_;
  mutable StreamCache streams_;
};

// rel of a child and of a parent ("" is the root).
std::string child_path(const std::string& rel, std::string_view name);
std::string parent_path(const std::string& rel);

enum class NameCheck { kOk, kDot, kDotDot, kInvalid, kTooLong };
// A name a client sends for one directory entry: empty, or holding '/' or a NUL, is invalid.
NameCheck check_name(std::string_view name);
inline constexpr size_t kMaxNameLength = 255;

// File types of NFS version 3 (ftype3); version 2 uses the same numbers for these.
enum FileType : uint32_t {
  kTypeNone = 0,
  kTypeRegular = 1,
  kTypeDirectory = 2,
  kTypeBlock = 3,
  kTypeCharacter = 4,
  kTypeLink = 5,
  kTypeSocket = 6,
  kTypeFifo = 7,
};

struct AttrOptions {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool streams = false;  // the export keeps attribute streams
};

struct NfsAttr {
  uint32_t type = kTypeNone;
  uint32_t mode = 0;  // permission bits (0 to 11)
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t fileid = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;  // whole seconds
};

// The attributes a client sees: the type (a symbolic link when the stream says so), the
// permission bits (the stream's, else read and write from the owner's bits), the owner and
// group from the settings, the stat's size, link count and times.
NfsAttr map_attributes(const struct stat& st, std::optional<uint16_t> stream, uint64_t fileid,
                       const AttrOptions& options);

}  // namespace quilo::nfs
