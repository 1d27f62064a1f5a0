/*
 * Serves the NFS program: Process checks the versions picked at construction and hands each call
 * to ProcessV2, ProcessV3 or ProcessV4. A handle carries an index into the shared path table.
 * Resolve turns that index back into a path under the export, Enter registers a path to get an
 * index, and Attributes stats an object through an O_PATH descriptor. The version 2 and 3 handlers
 * share file operations that return NFS status codes. Changing procedures raise changes_ through
 * ChangeMark, which prepared READDIRPLUS replies are checked against, and listings stay open in
 * open_dirs_ from one call to the next.
 */
#include "nfs/nfsv3.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "nfs/dir_reader.h"
#include "platform/attribute_stream.h"
#include "platform/file_io.h"
#include "platform/log_sink.h"

namespace quilo::nfs {

namespace {

// Bound on every name and link target read off the wire.
constexpr size_t kMaxNameArg = 1024;   // longest name read off the wire (longer: garbage)
constexpr size_t kMaxLinkTarget = 1024;
// All ones marks a version 2 sattr field as not set.
constexpr uint32_t kNotSet = 0xFFFFFFFFu;
// One fsid for every object of the export, sent in both fattr3 and the version 2 fattr.
constexpr uint64_t kFsid = 4;
constexpr uint32_t kFileSync = 2;
constexpr uint32_t kUnstable = 0;

// Modes of CREATE (createhow3).
constexpr int kCreateUnchecked = 0;
// The createmode3 wire values; CREATE refuses any how above kCreateExclusive.
constexpr int kCreateGuarded = 1;
constexpr int kCreateExclusive = 2;

struct Sattr3 {
  bool set_mode = false;
  uint32_t mode = 0;
  bool set_size = false;
  uint64_t size = 0;
};

// Consumes a whole sattr3 whatever is set, so the stream lands on the next argument; only mode and
// size are kept, and a time_how above 2 throws XdrError.
Sattr3 read_sattr3(I_Stream& in) {
  Sattr3 s;
  if ((s.set_mode = in.boolean())) s.mode = in.u32();
  if (in.boolean()) in.u32();  // uid
  if (in.boolean()) in.u32();  // gid
  if ((s.set_size = in.boolean())) s.size = in.u64();
  for (int t = 0; t < 2; ++t) {  // atime, mtime
    const uint32_t how = in.u32();
    if (how > 2) throw XdrError("bad time_how");
    if (how == 2) in.u32(), in.u32();
  }
  return s;
}

// Version 2 sattr has no set flags: a field equal to kNotSet is left alone.
struct Sattr2 {
  uint32_t mode = kNotSet;
  uint32_t size = kNotSet;
};

// Eight words in all, of which only mode and size are kept; the size is only 32 bits here.
Sattr2 read_sattr2(I_Stream& in) {
  Sattr2 s;
  s.mode = in.u32();
  in.u32(), in.u32();  // uid, gid
  s.size = in.u32();
  in.u32(), in.u32(), in.u32(), in.u32();  // atime, mtime
  return s;
}

// 84 bytes. The used size is reported equal to the size, rdev is 0, and each time carries 0
// nanoseconds, so times have whole seconds only.
void write_fattr3(O_Stream& out, const NfsAttr& a) {
  out.u32(a.type);
  out.u32(a.mode);
  out.u32(a.nlink);
  out.u32(a.uid);
  out.u32(a.gid);
  out.u64(a.size);
  out.u64(a.size);  // used
  out.u32(0), out.u32(0);  // rdev
  out.u64(kFsid);
  out.u64(a.fileid);
  out.u32(a.atime), out.u32(0);
  out.u32(a.mtime), out.u32(0);
  out.u32(a.ctime), out.u32(0);
}

// An empty wcc_data: no attributes before and none after.
void empty_wcc(O_Stream& out) {
  out.boolean(false);
  out.boolean(false);
}

// These four codes are sent as kNfsErrIo in version 2 replies; every other code passes through
// unchanged.
uint32_t v2_status(uint32_t s) {
  switch (s) {
    case kNfsErrInval:
    case kNfsErrNotSupp:
    case kNfsErrServerFault:
    case kNfsErrTooSmall:
      return kNfsErrIo;
    default:
      return s;
  }
}

// Mixes the wall-clock seconds (shifted into the high word), the nanoseconds and the process id
// into one value, taken once per CRPCProg_NFS.
uint64_t make_verifier() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) << 32 ^ uint64_t(ts.tv_nsec) ^ uint64_t(getpid());
}

}  // namespace

// 0 maps to OK, EXDEV to ACCES and EDQUOT to NOSPC; any errno not listed becomes IO.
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

CRPCProg_NFS::CRPCProg_NFS(CPathTable& table, std::shared_ptr<ExportFs> fs,
                           const NfsOptions& options)
    : CRPCProg(kProgNfs), table_(table), fs_(std::move(fs)), options_(options),
      write_verifier_(make_verifier()) {
  // options.versions is a bit mask: 1 for version 2, 2 for version 3, 4 for version 4. For
  // example, 6 serves versions 3 and 4.
  set_served(2, options.versions & 1);
  set_served(3, options.versions & 2);
  set_served(4, options.versions & 4);
  attr_options_.uid = options.uid;
  attr_options_.gid = options.gid;
  attr_options_.streams = options.streams;
}

// The first served version counting up from 2, or 0 when none of 2 to 4 is served; with versions 6
// this is 3.
uint32_t CRPCProg_NFS::LowestVersion() const {
  for (uint32_t v = 2; v <= 4; ++v)
    if (serves(v)) return v;
  return 0;
}

// Counts down from 4; the loop ends once v drops to 1.
uint32_t CRPCProg_NFS::HighestVersion() const {
  for (uint32_t v = 4; v >= 2; --v)
    if (serves(v)) return v;
  return 0;
}

// A version that isn't served gets a program mismatch reply naming the lowest and highest served
// versions.
int CRPCProg_NFS::Process(I_Stream& in, O_Stream& out, const CallData& call) {
  if (!serves(call.version))
    return ProgramMismatch(out, call, LowestVersion(), HighestVersion());
  switch (call.version) {
    case 2: return ProcessV2(in, out, call);
    case 3: return ProcessV3(in, out, call);
    default: return ProcessV4(in, out, call);
  }
}

// ---------------------------------------------------------------------------------------------
// Objects

uint32_t CRPCProg_NFS::Resolve(std::span<const uint8_t> handle, size_t size, Object* o) const {
  // Any of three steps fails as STALE: the handle doesn't decode to an index, the table has no
  // path for that index, or the path doesn't fall under the export.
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

// Finds or adds the full path in the table and hands back its index, which becomes the object's
// handle and fileid. A path longer than kMaxPathLength is STALE.
uint32_t CRPCProg_NFS::Enter(const std::string& rel, uint32_t* index) const {
  const std::string full = fs_->Full(rel);
  if (full.size() > kMaxPathLength) return kNfsErrStale;
  const auto i = table_.Lookup(full);
  // Lookup gives nothing when the table can't take the path, and that is answered as IO.
  if (!i) {
    // exchange makes only the first such failure write to the log.
    if (!table_full_logged_.exchange(true))
      process_log().printf(kLogFailure, "NFS Err: the path table is full (%zu paths); new paths get no handle",
                           kPathTableLimit);
    return kNfsErrIo;
  }
  *index = *i;
  return kNfsOk;
}

// Checks the name, then builds and registers the child's path. v2 picks ACCES where version 3
// answers INVAL for a bad or dotted name, and dots pass only when allow_dots is set.
uint32_t CRPCProg_NFS::ResolveChild(const Object& dir, std::string_view name, bool allow_dots,
                                    Object* o, bool v2) const {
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
  // The child's path is registered whether or not it exists; callers that need it to exist check
  // that themselves.
  o->rel = child_path(dir.rel, name);
  return Enter(o->rel, &o->index);
}

// Returns an errno, 0 on success, not a status, and fills stat_out when it is given. With streams
// on, a cache keyed by the stat result is tried first; on a miss the stream is read from the same
// descriptor and stored.
int CRPCProg_NFS::Attributes(const Object& o, NfsAttr* a, struct stat* stat_out) const {
  struct stat st{};
  std::optional<uint16_t> stream;
  // One path descriptor for the stat and the stream (never opening a device to look at it).
  UniqueFd fd(fs_->Open(o.rel, O_PATH));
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

// Any successful stat counts, whatever the object's type.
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
  // NOENT and ISDIR are kept; any other open failure is IO.
  if (!fd) return errno == ENOENT ? kNfsErrNoEnt : errno == EISDIR ? kNfsErrIsDir : kNfsErrIo;
  // Offset plus length must fit an off_t: for example, offset INT64_MAX - 10 with 20 bytes is
  // FBIG. This is checked after the open, so a missing file is reported first.
  if (offset > uint64_t(INT64_MAX) - data.size()) return kNfsErrFbig;
  size_t done = 0;
  // pwrite may write less than asked, so the loop goes on from where it stopped and retries on
  // EINTR.
  while (done < data.size()) {
    const ssize_t n = pwrite(fd.get(), data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    done += size_t(n);
  }
  // written is set only after the sync, so a failed write or sync reports 0 bytes.
  if (sync && fdatasync(fd.get()) != 0) return kNfsErrIo;
  *written = done;
  return kNfsOk;
}

// Creates through the parent's descriptor so only the leaf is created, and O_NOFOLLOW keeps a link
// at the leaf from being followed. Guarded adds O_EXCL, truncate adds O_TRUNC, and a new file gets
// mode 0644. The descriptor closes on return.
uint32_t CRPCProg_NFS::CreateFile(const Object& o, int mode_kind, bool truncate) const {
  std::string leaf;
  UniqueFd dir(fs_->OpenParent(o.rel, &leaf));
  if (!dir) return status_from_errno(errno);
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (mode_kind == kCreateGuarded) flags |= O_EXCL;
  if (truncate) flags |= O_TRUNC;
  UniqueFd fd(openat(dir.get(), leaf.c_str(), flags, 0644));
  if (!fd) return status_from_errno(errno);
  return kNfsOk;
}

// With streams on, the permission bits go into the stream and the file's own mode is untouched; a
// failure there is INVAL.
uint32_t CRPCProg_NFS::ApplyMode(const Object& o, uint32_t mode) const {
  if (options_.streams)
    return fs_->SetStreamPermissions(o.rel, uint16_t(mode & kAttributePermissionMask)) ? kNfsOk
                                                                                        : kNfsErrInval;
  // Without streams only the owner-write bit means anything: the file's read-only state.
  UniqueFd fd(fs_->Open(o.rel, O_PATH));
  // A descriptor that can't be opened or stat'ed is INVAL.
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0) return kNfsErrInval;
  mode_t m = st.st_mode & 07777;
  // Write on sets the owner-write bit and write off clears all three write bits. For example, a
  // file at 0664 given mode 0444 becomes 0444, while mode 0644 leaves it at 0664.
  m = (mode & 0200) ? (m | S_IWUSR) : (m & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
  // An O_PATH descriptor can't be passed to fchmod, so the mode is set through its /proc/self/fd
  // entry.
  const std::string p = "/proc/self/fd/" + std::to_string(fd.get());
  return chmod(p.c_str(), m) == 0 ? kNfsOk : kNfsErrInval;
}

uint32_t CRPCProg_NFS::Truncate(const Object& o, uint64_t size) const {
  // A size beyond INT64_MAX can't be an off_t, so it is FBIG.
  if (size > uint64_t(INT64_MAX)) return kNfsErrFbig;
  UniqueFd fd(fs_->Open(o.rel, O_WRONLY));
  if (!fd) return status_from_errno(errno);
  return ftruncate(fd.get(), off_t(size)) == 0 ? kNfsOk : status_from_errno(errno);
}

// Both parents are opened, so renameat moves only the leaf names. After a successful rename the
// path table is given the old and the new full paths.
uint32_t CRPCProg_NFS::Rename(const Object& from, const Object& to) const {
  // A missing source is NOENT before any parent is opened.
  if (!Exists(from)) return kNfsErrNoEnt;
  std::string from_leaf, to_leaf;
  UniqueFd from_dir(fs_->OpenParent(from.rel, &from_leaf));
  UniqueFd to_dir(fs_->OpenParent(to.rel, &to_leaf));
  // Either parent failing to open is NOENT.
  if (!from_dir || !to_dir) return kNfsErrNoEnt;
  if (renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) != 0)
    return status_from_errno(errno);
  table_.Rename(fs_->Full(from.rel), fs_->Full(to.rel));
  return kNfsOk;
}

// Without streams there are no links, so the answer is NOTSUPP. A link is created as a new regular
// file holding the target bytes, then marked as a link by its stream, together with the permission
// bits of mode.
uint32_t CRPCProg_NFS::MakeSymlink(const Object& o, std::string_view target, uint32_t mode) const {
  if (!options_.streams) return kNfsErrNotSupp;
  if (target.empty() || target.size() > kMaxLinkTarget) return kNfsErrInval;
  std::string leaf;
  UniqueFd dir(fs_->OpenParent(o.rel, &leaf));
  if (!dir) return status_from_errno(errno);
  // O_EXCL makes an existing name fail with EXIST.
  UniqueFd fd(openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return status_from_errno(errno);
  if (!write_all(fd.get(), reinterpret_cast<const uint8_t*>(target.data()), target.size()))
    return kNfsErrIo;
  // The file is closed before its stream is written.
  fd.reset();
  if (!fs_->WriteStream(o.rel, uint16_t(kAttributeSymlink | (mode & kAttributePermissionMask))))
    return kNfsErrIo;
  return kNfsOk;
}

// ---------------------------------------------------------------------------------------------
// Version 3

void CRPCProg_NFS::PostOpAttr(O_Stream& out, const Object& o) const {
  NfsAttr a;
  if (Attributes(o, &a) != 0) {
    out.boolean(false);
    return;
  }
  out.boolean(true);
  write_fattr3(out, a);
}

// Registers rel to get an index; if the table refuses it, the attributes are sent as absent.
void CRPCProg_NFS::PostOpAttrPath(O_Stream& out, const std::string& rel) const {
  Object o;
  o.rel = rel;
  if (Enter(rel, &o.index) != kNfsOk) {
    out.boolean(false);
    return;
  }
  PostOpAttr(out, o);
}


namespace {

// The least an entry takes in a reply (a name of 1 byte), and the bytes of directory records to
// ask for a reply of `limit` bytes: about 40 per entry for short names (longer ones just take
// another read).
size_t least_entry(bool plus) { return 4 + 8 + 4 + 4 + 8 + (plus ? 4 + 84 + 4 + 4 + kHandleSize : 0); }
// least_entry without plus is 28 bytes: value follows, fileid, name length, one name byte padded
// to four, and cookie. Plus adds attributes follow, the 84-byte fattr3, handle follows, handle
// length and the handle. For limit 4096 without plus: 4096 / 28 = 146, plus 3 is 149, times 40
// gives 5960 bytes of records.
size_t records_for(size_t limit, bool plus) { return (limit / least_entry(plus) + 3) * 40; }

// Marks a procedure that changes the export: the count goes up when it begins and when it ends.
struct ChangeMark {
  // Two increments per change make changes_ differ before and after a change, and also while one
  // runs. Prepare keeps the value it read before its work, and a prepared reply is served only if
  // changes_ still has that value.
  ChangeMark(std::atomic<uint64_t>& count, bool on) : count_(on ? &count : nullptr) {
    if (count_) count_->fetch_add(1);
  }
  ~ChangeMark() {
    if (count_) count_->fetch_add(1);
  }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;

 private:
  // Null when the procedure changes nothing; then neither end touches the counter.
  std::atomic<uint64_t>* count_;
};

}  // namespace

// Opens the directory for reading, wrapped in a DirReader that asks for chunk bytes of records per
// read. Cookie 0 starts at the beginning; any other cookie is sought, and a failed seek returns
// null and closes the descriptor. The device and inode are kept so a later Take matches only the
// same directory.
std::unique_ptr<OpenDirectories::Dir> CRPCProg_NFS::OpenListing(const Object& dir, uint64_t cookie,
                                                               const struct stat& dst, size_t chunk) const {
  auto open = std::make_unique<OpenDirectories::Dir>();
  open->fd.reset(fs_->Open(dir.rel, O_RDONLY | O_DIRECTORY));
  if (!open->fd) return nullptr;
  open->reader = std::make_unique<DirReader>(open->fd.get(), chunk);
  open->index = dir.index;
  open->dev = dst.st_dev;
  open->ino = dst.st_ino;
  if (cookie && !open->reader->Seek(cookie)) return nullptr;
  return open;
}

// Appends entries until the next one, counted from start, would pass limit with 8 bytes still left
// for the list's end; that entry is pushed back with Unread. Entries whose path can't be
// registered are skipped.
CRPCProg_NFS::Listed CRPCProg_NFS::WriteEntries(const Object& dir, bool plus, size_t limit,
                                                size_t start, OpenDirectories::Dir& open,
                                                O_Stream& out) const {
  const int dir_fd = open.fd.get();
  DirReader* reader = open.reader.get();
  Listed r;
  std::string_view name;
  uint64_t next = 0;
  unsigned char dtype = DT_UNKNOWN;
  while (reader->Next(&name, &next, &dtype)) {
    Object o;
    if (name == ".") o = dir;
    else if (name == "..") o.rel = parent_path(dir.rel);
    else o.rel = child_path(dir.rel, name);
    // "." keeps the directory's own index; every other name is registered to get one.
    if (name != "." && Enter(o.rel, &o.index) != kNfsOk) continue;
    // For example, the name "abc" without plus takes 4 + 8 + 4 + 3 + 1 + 8 = 28 bytes.
    const size_t entry = 4 + 8 + 4 + name.size() + xdr_pad(name.size()) + 8 +
                         (plus ? 4 + 84 + 4 + 4 + kHandleSize : 0);
    // 8 more bytes close the list (FALSE, eof).
    if ((out.pos() - start) + entry + 8 > limit) {
      reader->Unread();  // the next call starts with it
      r.eof = false;
      break;
    }
    out.boolean(true);
    // The fileid is the table index, the same number the handle encodes.
    out.u64(o.index);
    out.string(name);
    // next is the cookie that resumes after this entry.
    out.u64(next);
    if (plus) {
      // A plain file or directory is looked at through the directory already open (its name
      // is one component, no link to follow); anything else the long way, below the root.
      // The name comes from the directory record, so it ends in a NUL.
      struct stat st{};
      if ((dtype == DT_REG || dtype == DT_DIR) && name != "." && name != ".." &&
          fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        std::optional<uint16_t> stream;
        if (options_.streams) {
          if (auto known = fs_->streams().Find(st)) {
            stream = *known;
          } else {
            stream = ExportFs::StreamAt(dir_fd, name.data());
            fs_->streams().Store(st, stream);
          }
        }
        out.boolean(true);
        write_fattr3(out, map_attributes(st, stream, o.index, attr_options_));
      } else {
        // Other types, "." and "..", and anything whose fstatat fails or shows another type are
        // stat'ed by path through PostOpAttr.
        PostOpAttr(out, o);
      }
      out.boolean(true);
      out.opaque(make_handle(o.index));
    }
    // last_cookie resumes after the last entry actually sent.
    r.last_cookie = next;
    ++r.sent;
  }
  // A read error still keeps the entries sent before it.
  r.error = reader->error();
  return r;
}

// The reply is status, directory attributes, verifier, entries, then the list's end. Any error
// after the status rewinds to status_pos and writes the error status in its place. The returned
// status is for the caller; the reply is written either way.
uint32_t CRPCProg_NFS::Readdir3(I_Stream& in, O_Stream& out, bool plus) {
  Object dir;
  const uint32_t status = Resolve(in.opaque(kHandleSize), kHandleSize, &dir);
  const uint64_t cookie = in.u64();
  std::array<uint8_t, 8> verifier{};
  const auto v = in.fixed(8);
  std::copy(v.begin(), v.end(), verifier.begin());
  uint32_t count = in.u32();
  if (plus) count = in.u32();  // maxcount bounds the whole reply; dircount is not used
  const size_t status_pos = out.pos();
  out.u32(status);
  if (status != kNfsOk) {
    out.boolean(false);
    return status;
  }
  NfsAttr da;
  struct stat dst{};
  // The status sent comes from the errno, while the one returned is NOENT.
  if (const int err = Attributes(dir, &da, &dst)) {
    out.truncate(status_pos);
    out.u32(status_from_errno(err));
    out.boolean(false);
    return kNfsErrNoEnt;
  }
  if (da.type != kTypeDirectory) {
    out.truncate(status_pos);
    out.u32(kNfsErrNotDir);
    out.boolean(true);
    write_fattr3(out, da);
    return kNfsErrNotDir;
  }
  // The reply's size: what the client takes, and never more than the reply buffer holds.
  const size_t limit = std::min<size_t>(std::min<size_t>(count, kReadMax), out.room() + out.pos() - status_pos);
  const size_t chunk = records_for(limit, plus);
  // The next call of a listing reads on where the last reply ended, and may find its reply
  // prepared already.
  std::unique_ptr<OpenDirectories::Dir> open =
      cookie ? open_dirs_.Take(dir.index, cookie, dst.st_dev, dst.st_ino) : nullptr;
  // Take hands over the listing stored at this cookie for this directory, and only if its device
  // and inode still match; cookie 0 always opens afresh.
  if (open && open->prepared) {
    OpenDirectories::Dir::Prepared p = std::move(*open->prepared);
    open->prepared.reset();
    // A prepared reply is served only for the same kind of listing, count and verifier, with no
    // change to the export since it was prepared, and only if it fits this reply.
    if (p.plus == plus && p.count == count && p.verifier == verifier &&
        p.changes == changes_.load() && p.body.size() <= limit) {
      out.truncate(status_pos);
      // The prepared body starts at the status, so it replaces everything written so far.
      out.fixed(p.body);
      // When the prepared reply ended the listing, the listing is dropped; otherwise it is stored
      // at the next cookie and the reply after it is prepared.
      if (!p.eof) {
        open->cookie = p.next_cookie;
        open_dirs_.Put(std::move(open));
        PrepareNext(dir, count, verifier, p.next_cookie, plus);
      }
      return kNfsOk;
    }
    // Not the call it was prepared for: its entries were read, go back to the cookie.
    if (!open->reader->Seek(cookie)) open.reset();
  }
  if (open) {
    // A reused listing reads records sized for this reply.
    open->reader->set_chunk(chunk);
  } else {
    open = OpenListing(dir, cookie, dst, chunk);
    if (!open) {
      // errno is saved before truncate and the writes can change it.
      const int err = errno;
      out.truncate(status_pos);
      out.u32(status_from_errno(err));
      out.boolean(false);
      return kNfsErrIo;
    }
  }
  out.boolean(true);
  write_fattr3(out, da);
  out.fixed(verifier);
  const Listed r = WriteEntries(dir, plus, limit, status_pos, *open, out);
  // Not even one entry fit, so the answer is TOOSMALL with the directory's attributes.
  if (!r.eof && r.sent == 0) {
    out.truncate(status_pos);
    out.u32(kNfsErrTooSmall);
    out.boolean(true);
    write_fattr3(out, da);
    return kNfsErrTooSmall;
  }
  // The listing is kept only while entries remain and no read failed; otherwise it closes when
  // open goes out of scope.
  if (!r.eof && !r.error) {
    open->cookie = r.last_cookie;
    open_dirs_.Put(std::move(open));
    PrepareNext(dir, count, verifier, r.last_cookie, plus);
  }
  out.boolean(false);
  out.boolean(r.eof);
  return kNfsOk;
}

void CRPCProg_NFS::PrepareNext(const Object& dir, uint32_t count, const std::array<uint8_t, 8>& verifier,
                               uint64_t cookie, bool plus) {
  // Only READDIRPLUS: its reply costs a stat per entry, worth doing while the client reads.
  if (!plus) return;
  // Runs after this call's reply is sent. dir, count, verifier and cookie are captured by value,
  // so the call's own objects are not needed by then.
  defer_after_reply([this, dir, count, verifier, cookie] { Prepare(dir, count, verifier, cookie); });
}

void CRPCProg_NFS::Prepare(const Object& dir, uint32_t count, const std::array<uint8_t, 8>& verifier,
                           uint64_t cookie) {
  // Read before any work, so a change made while this runs leaves the stored value stale.
  const uint64_t changes = changes_.load();
  NfsAttr da;
  struct stat dst{};
  // The directory is checked again, since it may have gone or changed type since the call.
  if (Attributes(dir, &da, &dst) != 0 || da.type != kTypeDirectory) return;
  std::unique_ptr<OpenDirectories::Dir> open = open_dirs_.Take(dir.index, cookie, dst.st_dev, dst.st_ino);
  // There is nothing to prepare if the listing was not stored or another call took it.
  if (!open) return;
  // Bounded only by the client's count and kReadMax; the reply is built in its own buffer of that
  // size.
  const size_t limit = std::min<size_t>(count, kReadMax);
  std::vector<uint8_t> buf(limit);
  O_Stream out{std::span<uint8_t>(buf)};
  out.u32(kNfsOk);
  out.boolean(true);
  write_fattr3(out, da);
  out.fixed(verifier);
  open->reader->set_chunk(records_for(limit, true));
  const Listed r = WriteEntries(dir, true, limit, 0, *open, out);
  // The body is kept only when it has at least one entry, no read error and no buffer overflow,
  // with 8 bytes left for the list's end.
  if (r.sent > 0 && !r.error && out.ok() && out.room() >= 8) {
    out.boolean(false);
    out.boolean(r.eof);
    buf.resize(out.pos());
    open->prepared = OpenDirectories::Dir::Prepared{std::move(buf), count, true, verifier, changes,
                                                     r.eof, r.last_cookie};
  } else if (!open->reader->Seek(cookie)) {
    return;  // the descriptor is dropped; the call opens the directory again
  }
  // The listing goes back under the cookie the next call will carry, with its reader either past
  // the prepared entries or back at that cookie.
  open->cookie = cookie;
  open_dirs_.Put(std::move(open));
}

// Version 3 dispatch by switch. The changing procedures are listed once, and that list drives both
// the read-only refusal and ChangeMark.
int CRPCProg_NFS::ProcessV3(I_Stream& in, O_Stream& out, const CallData& call) {
  enum : uint32_t {
    kNull, kGetattr, kSetattr, kLookup, kAccess, kReadlink, kRead, kWrite, kCreate, kMkdir,
    kSymlink, kMknod, kRemove, kRmdir, kRename, kLink, kReaddir, kReaddirplus, kFsstat, kFsinfo,
    kPathconf, kCommit,
  };
  const uint32_t proc = call.procedure;
  // Numbers past COMMIT, as well as MKNOD and LINK, are unavailable.
  if (proc > kCommit || proc == kMknod || proc == kLink) return kProcessUnavailable;
  bool changes = false;
  switch (proc) {
    case kSetattr: case kWrite: case kCreate: case kMkdir: case kSymlink: case kRemove:
    case kRmdir: case kRename:
      changes = true;
      break;
    default:
      break;
  }
  // A read-only export refuses every procedure that would change it.
  if (changes && options_.read_only) {
    // Refused before any argument is read.
    out.u32(kNfsErrRofs);
    empty_wcc(out);
    if (proc == kRename) empty_wcc(out);  // both directories
    return kProcessOk;
  }
  const ChangeMark mark(changes_, changes);
  Object o;
  switch (proc) {
    case kNull:
      return kProcessOk;

    case kGetattr: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      NfsAttr a;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      out.u32(s);
      // GETATTR's success reply is a bare fattr3 with no boolean before it.
      if (s == kNfsOk) write_fattr3(out, a);
      return kProcessOk;
    }

    case kSetattr: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      const Sattr3 sa = read_sattr3(in);
      if (in.boolean()) in.u32(), in.u32();  // guard: not checked
      if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
      if (s == kNfsOk && sa.set_mode) s = ApplyMode(o, sa.mode);
      if (s == kNfsOk && sa.set_size) s = Truncate(o, sa.size);
      out.u32(s);
      // No pre-op attributes; post-op attributes only on success.
      out.boolean(false);
      if (s == kNfsOk) PostOpAttr(out, o);
      else out.boolean(false);
      return kProcessOk;
    }

    case kLookup: {
      Object dir;
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
      if (s == kNfsOk) s = ResolveChild(dir, name, true, &o, false);
      NfsAttr a;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      out.u32(s);
      if (s == kNfsOk) {
        out.opaque(make_handle(o.index));
        out.boolean(true);
        write_fattr3(out, a);
      }
      out.boolean(false);  // directory attributes
      return kProcessOk;
    }

    case kAccess: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      uint32_t access = in.u32();
      NfsAttr a;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      out.u32(s);
      if (s != kNfsOk) {
        out.boolean(false);
        return kProcessOk;
      }
      out.boolean(true);
      write_fattr3(out, a);
      // For example, a request for read, modify and delete on a read-only export comes back as
      // read alone.
      if (options_.read_only) access &= ~uint32_t(kAccessModify | kAccessExtend | kAccessDelete);
      out.u32(access);
      return kProcessOk;
    }

    case kReadlink: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      NfsAttr a;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      std::string target;
      if (s == kNfsOk && (a.type != kTypeLink || a.size < 1 || a.size > kMaxLinkTarget))
        s = kNfsErrInval;
      if (s == kNfsOk) {
        UniqueFd fd(fs_->Open(o.rel, O_RDONLY));
        // The target is the link's stored bytes, read from offset 0; a failed open or a short read
        // is ACCES.
        target.resize(size_t(a.size));
        if (!fd || pread_full(fd.get(), reinterpret_cast<uint8_t*>(target.data()), target.size(), 0) !=
                       ssize_t(target.size()))
          s = kNfsErrAcces;
      }
      out.u32(s);
      if (s == kNfsOk) {
        out.boolean(true);
        write_fattr3(out, a);
        out.string(target);
      } else {
        out.boolean(false);
      }
      return kProcessOk;
    }

    case kRead: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      const uint64_t offset = in.u64();
      // count is capped at kReadMax before anything is reserved.
      const uint32_t count = std::min(in.u32(), kReadMax);
      UniqueFd fd;
      struct stat st{};
      if (s == kNfsOk) {
        fd.reset(fs_->Open(o.rel, O_RDONLY));
        if (!fd) s = errno == ENOENT ? kNfsErrNoEnt : kNfsErrIo;
        else if (fstat(fd.get(), &st) != 0) s = kNfsErrIo;
        else if (S_ISDIR(st.st_mode)) s = kNfsErrIsDir;
      }
      out.u32(s);
      out.boolean(false);  // attributes
      if (s != kNfsOk) return kProcessOk;
      const size_t head = out.pos();
      out.u32(0), out.u32(0), out.u32(0);  // count, eof, data length
      uint8_t* data = out.reserve(count);
      if (!data) return kProcessOk;  // the dispatcher answers SYSTEM_ERR
      // An offset beyond INT64_MAX reads nothing and is answered as an empty read at end of file.
      const ssize_t n = offset > uint64_t(INT64_MAX) ? 0 : pread_full(fd.get(), data, count, offset);
      if (n < 0) {
        // head - 8 is where the status was written, before the attributes boolean.
        out.truncate(head - 8);  // back to the status
        out.u32(kNfsErrIo);
        out.boolean(false);
        return kProcessOk;
      }
      out.truncate(head + 12 + size_t(n));
      out.u32_at(head, uint32_t(n));
      out.u32_at(head + 4, offset + uint64_t(n) >= uint64_t(st.st_size) ? 1 : 0);
      out.u32_at(head + 8, uint32_t(n));
      static const uint8_t zeros[4] = {};
      // Pads the data to four bytes from a static block of zeros; 10 bytes read get 2.
      out.fixed(std::span<const uint8_t>(zeros, xdr_pad(size_t(n))));
      return kProcessOk;
    }

    case kWrite: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      const uint64_t offset = in.u64();
      const uint32_t count = in.u32();
      const uint32_t stable = in.u32();
      if (stable > 2) throw XdrError("bad stable_how");
      auto data = in.opaque(kInputBufferSize);
      // Only the first count bytes are written, and a count larger than the data writes just the
      // data.
      if (count < data.size()) data = data.first(count);
      size_t written = 0;
      if (s == kNfsOk) s = WriteData(o, offset, data, stable != kUnstable, &written);
      out.u32(s);
      // No pre-op attributes; post-op attributes only on success.
      out.boolean(false);
      if (s != kNfsOk) {
        out.boolean(false);
        return kProcessOk;
      }
      PostOpAttr(out, o);
      out.u32(uint32_t(written));
      // A data-sync request is answered as file sync, since any stable write was synced in full.
      out.u32(stable == kUnstable ? kUnstable : kFileSync);
      out.u64(write_verifier_);
      return kProcessOk;
    }

    case kCreate:
    case kMkdir:
    // CREATE, MKDIR and SYMLINK share the name checks and the reply; their arguments differ after
    // the name.
    case kSymlink: {
      Object dir;
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      int how = kCreateUnchecked;
      Sattr3 sa;
      std::string_view target;
      if (proc == kCreate) {
        how = int(in.u32());
        if (how > kCreateExclusive) throw XdrError("bad createmode3");
        // The exclusive create's 8-byte verifier is skipped and not stored.
        if (how == kCreateExclusive) in.fixed(8);
        else sa = read_sattr3(in);
      } else {
        sa = read_sattr3(in);
        if (proc == kSymlink) target = in.string(kMaxNameArg);
      }
      if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
      if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, false);
      if (s == kNfsOk) {
        if (proc == kCreate) {
          const bool exists = Exists(o);
          if (how == kCreateGuarded && exists) s = kNfsErrExist;
          // An exclusive create that finds the file is a retransmission: it stays as it is.
          else if (!(how == kCreateExclusive && exists))
            s = CreateFile(o, how, how == kCreateUnchecked && sa.set_size && sa.size == 0);
        } else if (proc == kMkdir) {
          std::string leaf;
          // The directory is made under its parent with mode 0755, and the sattr3 is not applied.
          UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
          s = !pd ? status_from_errno(errno)
                  : mkdirat(pd.get(), leaf.c_str(), 0755) == 0 ? kNfsOk : status_from_errno(errno);
        } else {
          s = MakeSymlink(o, target, sa.set_mode ? sa.mode : 0777);
        }
      }
      out.u32(s);
      // post_op_fh3 and the object's attributes, then the directory's wcc_data with no pre-op
      // part.
      if (s == kNfsOk) {
        out.boolean(true);
        out.opaque(make_handle(o.index));
        PostOpAttr(out, o);
        out.boolean(false);  // wcc of the directory
        PostOpAttr(out, dir);
      } else {
        empty_wcc(out);
      }
      return kProcessOk;
    }

    case kRemove:
    case kRmdir: {
      Object dir;
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      // Dots are refused here.
      if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, false);
      if (s == kNfsOk) {
        std::string leaf;
        // AT_REMOVEDIR makes RMDIR remove only a directory, while REMOVE without it fails on one.
        UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
        if (!pd) s = status_from_errno(errno);
        else if (unlinkat(pd.get(), leaf.c_str(), proc == kRmdir ? AT_REMOVEDIR : 0) != 0)
          s = status_from_errno(errno);
      }
      out.u32(s);
      out.boolean(false);
      if (s == kNfsOk) PostOpAttr(out, dir);
      else out.boolean(false);
      return kProcessOk;
    }

    case kRename: {
      Object from_dir, to_dir, to;
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &from_dir);
      // from_name is held as its own string while the second handle and name are read.
      const std::string from_name(in.string(kMaxNameArg));
      const uint32_t s2 = Resolve(in.opaque(kHandleSize), kHandleSize, &to_dir);
      const std::string_view to_name = in.string(kMaxNameArg);
      // The target directory's failure is reported only when the source resolved.
      if (s == kNfsOk) s = s2;
      if (s == kNfsOk) s = ResolveChild(from_dir, from_name, false, &o, false);
      if (s == kNfsOk) s = ResolveChild(to_dir, to_name, false, &to, false);
      if (s == kNfsOk) s = Rename(o, to);
      out.u32(s);
      // Two empty wcc_data, one per directory, whatever the outcome.
      empty_wcc(out);
      empty_wcc(out);
      return kProcessOk;
    }

    case kReaddir:
    case kReaddirplus:
      // The return value is dropped because the reply is already written.
      Readdir3(in, out, proc == kReaddirplus);
      return kProcessOk;

    case kFsstat:
    case kFsinfo:
    case kPathconf: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      NfsAttr a;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      struct statvfs vfs{};
      // statvfs runs only for FSSTAT, and it runs on the export root rather than the object.
      if (s == kNfsOk && proc == kFsstat && statvfs(fs_->root().c_str(), &vfs) != 0) s = kNfsErrIo;
      out.u32(s);
      if (s != kNfsOk) {
        out.boolean(false);
        return kProcessOk;
      }
      out.boolean(true);
      write_fattr3(out, a);
      if (proc == kFsstat) {
        const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        out.u64(uint64_t(vfs.f_blocks) * unit);
        // Free and available bytes are both taken from f_bavail.
        out.u64(uint64_t(vfs.f_bavail) * unit);
        out.u64(uint64_t(vfs.f_bavail) * unit);
        out.u64(0), out.u64(0), out.u64(0);
        out.u32(0);
      } else if (proc == kFsinfo) {
        out.u32(kReadMax), out.u32(kReadMax), out.u32(512);
        out.u32(kWriteMax), out.u32(kWriteMax), out.u32(512);
        out.u32(kDirPref);
        // The largest file size is sent as 0x7FFFFFFF, followed by a time_delta of 1 second and 0
        // nanoseconds.
        out.u64(0x7FFFFFFF);
        out.u32(1), out.u32(0);
        out.u32(0x10);
      } else {
        out.u32(1);            // linkmax
        out.u32(kMaxNameLength);
        out.boolean(true);     // no_trunc: longer names are refused
        out.boolean(true);     // chown_restricted
        out.boolean(false);    // case_insensitive
        out.boolean(true);     // case_preserving
      }
      return kProcessOk;
    }

    case kCommit: {
      uint32_t s = Resolve(in.opaque(kHandleSize), kHandleSize, &o);
      in.u64(), in.u32();  // offset, count: the whole file is synced
      if (s == kNfsOk) {
        UniqueFd fd(fs_->Open(o.rel, O_RDONLY));
        if (!fd) s = status_from_errno(errno);
        else if (fdatasync(fd.get()) != 0) s = kNfsErrIo;
      }
      out.u32(s);
      // COMMIT's wcc_data is always empty.
      out.boolean(false);
      out.boolean(false);
      if (s == kNfsOk) out.u64(write_verifier_);
      return kProcessOk;
    }
  }
  return kProcessUnavailable;
}

// ---------------------------------------------------------------------------------------------
// Version 2

void CRPCProg_NFS::Fattr2(O_Stream& out, const NfsAttr& a) const {
  // kTypeBits is indexed by the NfsAttr type and OR'd into the mode, since version 2 carries type
  // bits in the mode too; a type of 8 or above adds none.
  static const uint32_t kTypeBits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000};
  // Version 2 file types: NFSOCK is 6 in some clients; a FIFO is 8 (NFFIFO).
  const uint32_t type = a.type == kTypeFifo ? 8 : a.type;
  out.u32(type);
  out.u32(a.mode | (a.type < 8 ? kTypeBits[a.type] : 0));
  out.u32(a.nlink);
  out.u32(a.uid);
  out.u32(a.gid);
  // Sizes of 2^32 and up can't fit 32 bits, so the size goes out as all ones with 0 blocks.
  // Otherwise, for example, 10000 bytes count as (10000 + 8191) / 8192 = 2 blocks.
  const bool huge = a.size >= (uint64_t(1) << 32);
  out.u32(huge ? 0xFFFFFFFFu : uint32_t(a.size));
  out.u32(8192);  // blocksize
  out.u32(0);     // rdev
  out.u32(huge ? 0 : uint32_t((a.size + 8191) / 8192));
  out.u32(uint32_t(kFsid));
  out.u32(uint32_t(a.fileid));
  out.u32(a.atime), out.u32(0);
  out.u32(a.mtime), out.u32(0);
  out.u32(a.ctime), out.u32(0);
}

// Version 2 keeps no listing open: each call opens the directory, reads from its start and skips
// as many entries as the cookie counts. For example, cookie 5 skips five entries, and the sixth is
// sent with cookie 6.
uint32_t CRPCProg_NFS::Readdir2(I_Stream& in, O_Stream& out) {
  Object dir;
  uint32_t s = Resolve(in.fixed(kHandleSizeV2), kHandleSizeV2, &dir);
  const auto cookie_bytes = in.fixed(4);
  // The cookie is four opaque bytes, taken big-endian.
  const uint32_t cookie = uint32_t(cookie_bytes[0]) << 24 | uint32_t(cookie_bytes[1]) << 16 |
                          uint32_t(cookie_bytes[2]) << 8 | cookie_bytes[3];
  const uint32_t count = in.u32();
  UniqueFd fd;
  if (s == kNfsOk) {
    fd.reset(fs_->Open(dir.rel, O_RDONLY | O_DIRECTORY));
    if (!fd) s = status_from_errno(errno);
  }
  const size_t status_pos = out.pos();
  out.u32(v2_status(s));
  // On failure only the status is sent.
  if (s != kNfsOk) return s;
  // Version 2 cookies are 32 bits: the entry's position from the start of the directory.
  const size_t limit = std::min<size_t>(std::min<size_t>(count, kReadMaxV2), out.room() + 4);
  auto reader = std::make_unique<DirReader>(fd.get());
  std::string_view name;
  uint64_t off = 0;
  uint32_t position = 0;
  bool eof = true;
  uint32_t sent = 0;
  while (reader->Next(&name, &off)) {
    // position counts every record, including those later skipped by Enter, so positions stay the
    // same from call to call.
    ++position;
    if (position <= cookie) continue;
    Object o;
    if (name == ".") o = dir;
    else if (name == "..") o.rel = parent_path(dir.rel);
    else o.rel = child_path(dir.rel, name);
    if (name != "." && Enter(o.rel, &o.index) != kNfsOk) continue;
    // For example, "abc" takes 4 + 4 + 4 + 3 + 1 + 4 = 20 bytes; 8 more are kept for the list's
    // end.
    const size_t entry = 4 + 4 + 4 + name.size() + xdr_pad(name.size()) + 4;
    if ((out.pos() - status_pos) + entry + 8 > limit) {
      eof = false;
      break;
    }
    out.boolean(true);
    out.u32(o.index);
    out.string(name);
    out.u32(position);
    ++sent;
  }
  // No entry fit, and version 2 has no TOOSMALL, so this is IO.
  if (!eof && sent == 0) {
    out.truncate(status_pos);
    out.u32(kNfsErrIo);
    return kNfsErrIo;
  }
  out.boolean(false);
  out.boolean(eof);
  return kNfsOk;
}

// Read-only refusals here come after each handler reads its arguments, and a refusal is the status
// alone.
int CRPCProg_NFS::ProcessV2(I_Stream& in, O_Stream& out, const CallData& call) {
  enum : uint32_t {
    kNull, kGetattr, kSetattr, kRoot, kLookup, kReadlink, kRead, kWritecache, kWrite, kCreate,
    kRemove, kRename, kLink, kSymlink, kMkdir, kRmdir, kReaddir, kStatfs,
  };
  const uint32_t proc = call.procedure;
  if (proc > kStatfs) return kProcessUnavailable;
  // Version 2 handles are fixed length, with no length word.
  auto handle = [&in]() { return in.fixed(kHandleSizeV2); };
  Object o;
  NfsAttr a;
  // Status then, on success, the attributes of o.
  auto attrstat = [&](uint32_t s) {
    // A failure to stat the object also becomes the status sent.
    if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
    out.u32(v2_status(s));
    if (s == kNfsOk) Fattr2(out, a);
  };
  bool changes = false;
  switch (proc) {
    // LINK counts as a change here.
    case kSetattr: case kWrite: case kCreate: case kRemove: case kRename: case kLink:
    case kSymlink: case kMkdir: case kRmdir:
      changes = true;
      break;
    default:
      break;
  }
  const ChangeMark mark(changes_, changes);
  switch (proc) {
    case kNull:
    // ROOT and WRITECACHE are answered with an empty body.
    case kRoot:
    case kWritecache:
      return kProcessOk;

    case kGetattr:
      attrstat(Resolve(handle(), kHandleSizeV2, &o));
      return kProcessOk;

    case kSetattr: {
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      const Sattr2 sa = read_sattr2(in);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
      if (s == kNfsOk && sa.mode != kNotSet) ApplyMode(o, sa.mode);  // a failure is ignored
      if (s == kNfsOk && sa.size != kNotSet) s = Truncate(o, sa.size);
      attrstat(s);
      return kProcessOk;
    }

    case kLookup: {
      Object dir;
      uint32_t s = Resolve(handle(), kHandleSizeV2, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
      if (s == kNfsOk) s = ResolveChild(dir, name, true, &o, true);
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      out.u32(v2_status(s));
      if (s == kNfsOk) {
        // The version 2 handle is the first kHandleSizeV2 bytes of what make_handle builds.
        out.fixed(std::span<const uint8_t>(make_handle(o.index).data(), kHandleSizeV2));
        Fattr2(out, a);
      }
      return kProcessOk;
    }

    case kReadlink: {
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      // Without streams there are no links, so the answer is NXIO.
      if (!options_.streams) s = s == kNfsOk ? kNfsErrNxio : s;
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      std::string target;
      // This is IO where version 3 answers INVAL.
      if (s == kNfsOk && (a.type != kTypeLink || a.size < 1 || a.size > kMaxLinkTarget)) s = kNfsErrIo;
      if (s == kNfsOk) {
        UniqueFd fd(fs_->Open(o.rel, O_RDONLY));
        target.resize(size_t(a.size));
        if (!fd || pread_full(fd.get(), reinterpret_cast<uint8_t*>(target.data()), target.size(), 0) !=
                       ssize_t(target.size()))
          s = kNfsErrIo;
      }
      out.u32(v2_status(s));
      if (s == kNfsOk) out.string(target);
      return kProcessOk;
    }

    case kRead: {
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      // The offset is only 32 bits in version 2.
      const uint32_t offset = in.u32();
      const uint32_t count = std::min(in.u32(), kReadMaxV2);
      in.u32();  // total count
      UniqueFd fd;
      if (s == kNfsOk) {
        fd.reset(fs_->Open(o.rel, O_RDONLY));
        if (!fd) s = errno == ENOENT ? kNfsErrNoEnt : kNfsErrIo;
      }
      // Attributes are taken after the open, and a directory is ISDIR.
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      if (s == kNfsOk && a.type == kTypeDirectory) s = kNfsErrIsDir;
      out.u32(v2_status(s));
      if (s != kNfsOk) return kProcessOk;
      Fattr2(out, a);
      const size_t head = out.pos();
      out.u32(0);
      uint8_t* data = out.reserve(count);
      if (!data) return kProcessOk;
      const ssize_t n = pread_full(fd.get(), data, count, offset);
      if (n < 0) {
        // Fattr2 writes 17 words, 68 bytes, with the 4-byte status before them, so this rewinds to
        // the status.
        out.truncate(head - 68 - 4);
        out.u32(kNfsErrIo);
        return kProcessOk;
      }
      out.truncate(head + 4 + size_t(n));
      out.u32_at(head, uint32_t(n));
      static const uint8_t zeros[4] = {};
      out.fixed(std::span<const uint8_t>(zeros, xdr_pad(size_t(n))));
      return kProcessOk;
    }

    case kWrite: {
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      // The begin offset and total count are read and dropped.
      in.u32();  // begin offset
      const uint32_t offset = in.u32();
      in.u32();  // total count
      const auto data = in.opaque(kInputBufferSize);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      size_t written = 0;
      // Version 2 writes are stable when answered.
      if (s == kNfsOk) s = WriteData(o, offset, data, true, &written);
      // A write that reports fewer bytes than were sent is IO.
      if (s == kNfsOk && written != data.size()) s = kNfsErrIo;
      attrstat(s);
      return kProcessOk;
    }

    case kCreate:
    case kMkdir: {
      Object dir;
      uint32_t s = Resolve(handle(), kHandleSizeV2, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      const Sattr2 sa = read_sattr2(in);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
      if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
      if (s == kNfsOk) {
        if (proc == kCreate) {
          // An unchecked create; the file is truncated only when the sattr size is 0, and the mode
          // is not applied.
          s = CreateFile(o, kCreateUnchecked, sa.size == 0);
        } else {
          std::string leaf;
          UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
          s = !pd ? status_from_errno(errno)
                  : mkdirat(pd.get(), leaf.c_str(), 0755) == 0 ? kNfsOk : status_from_errno(errno);
          // A mode is applied to a new directory only with streams on, and its failure is ignored.
          if (s == kNfsOk && options_.streams && sa.mode != kNotSet) ApplyMode(o, sa.mode);
        }
      }
      // The new object's attributes go into the reply with its handle.
      if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
      out.u32(v2_status(s));
      if (s == kNfsOk) {
        out.fixed(std::span<const uint8_t>(make_handle(o.index).data(), kHandleSizeV2));
        Fattr2(out, a);
      }
      return kProcessOk;
    }

    case kRemove:
    case kRmdir: {
      Object dir;
      uint32_t s = Resolve(handle(), kHandleSizeV2, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
      if (s == kNfsOk) {
        std::string leaf;
        UniqueFd pd(fs_->OpenParent(o.rel, &leaf));
        if (!pd) s = status_from_errno(errno);
        else if (unlinkat(pd.get(), leaf.c_str(), proc == kRmdir ? AT_REMOVEDIR : 0) != 0)
          s = status_from_errno(errno);
      }
      // The reply is the status alone.
      out.u32(v2_status(s));
      return kProcessOk;
    }

    case kRename: {
      Object from_dir, to_dir, to;
      uint32_t s = Resolve(handle(), kHandleSizeV2, &from_dir);
      const std::string from_name(in.string(kMaxNameArg));
      const uint32_t s2 = Resolve(handle(), kHandleSizeV2, &to_dir);
      const std::string_view to_name = in.string(kMaxNameArg);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      if (s == kNfsOk) s = s2;
      if (s == kNfsOk) s = ResolveChild(from_dir, from_name, false, &o, true);
      if (s == kNfsOk) s = ResolveChild(to_dir, to_name, false, &to, true);
      if (s == kNfsOk) s = Rename(o, to);
      out.u32(v2_status(s));
      return kProcessOk;
    }

    case kLink: {
      Object dir;
      // LINK takes the source object's handle first, then the directory's handle and the name.
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      const uint32_t s2 = Resolve(handle(), kHandleSizeV2, &dir);
      in.string(kMaxNameArg);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
      // A bad directory handle is STALE; when both handles resolve, the call is answered as
      // unavailable.
      if (s == kNfsOk && s2 != kNfsOk) s = kNfsErrStale;
      if (s != kNfsOk) {
        out.u32(s);
        return kProcessOk;
      }
      return kProcessUnavailable;
    }

    case kSymlink: {
      Object dir;
      uint32_t s = Resolve(handle(), kHandleSizeV2, &dir);
      const std::string_view name = in.string(kMaxNameArg);
      const std::string_view target = in.string(kMaxNameArg);
      const Sattr2 sa = read_sattr2(in);
      if (options_.read_only) {
        out.u32(kNfsErrRofs);
        return kProcessOk;
      }
      // Without streams there are no links, so the answer is NXIO.
      if (s == kNfsOk && !options_.streams) s = kNfsErrNxio;
      if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
      // Clients send the link's mode, with or without the link type bits.
      if (s == kNfsOk) s = MakeSymlink(o, target, sa.mode == kNotSet ? 0777 : sa.mode);
      out.u32(v2_status(s));
      return kProcessOk;
    }

    case kReaddir:
      Readdir2(in, out);
      return kProcessOk;

    case kStatfs: {
      uint32_t s = Resolve(handle(), kHandleSizeV2, &o);
      struct statvfs vfs{};
      if (s == kNfsOk && statvfs(fs_->root().c_str(), &vfs) != 0) s = kNfsErrIo;
      out.u32(v2_status(s));
      if (s != kNfsOk) return kProcessOk;
      uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
      // Halving blocks while doubling the unit: 2^33 blocks of 4096 become 2^31 blocks of 16384.
      // The unit stops growing at 2^30.
      uint64_t blocks = vfs.f_blocks, avail = vfs.f_bavail;
      // Scale to fit 32 bits.
      while (blocks > 0xFFFFFFFFu && unit < (uint64_t(1) << 30)) {
        unit *= 2;
        blocks /= 2;
        avail /= 2;
      }
      // The transfer size depends on the transport: 1400 on UDP, 8192 otherwise.
      out.u32(call.transport == kTransportUdp ? 1400 : 8192);
      out.u32(uint32_t(unit));
      out.u32(uint32_t(blocks));
      out.u32(uint32_t(avail));
      // Free and available blocks are both taken from f_bavail.
      out.u32(uint32_t(avail));
      return kProcessOk;
    }
  }
  return kProcessUnavailable;
}

// ---------------------------------------------------------------------------------------------
// Version 4

int CRPCProg_NFS::ProcessV4(I_Stream& in, O_Stream& out, const CallData& call) {
  // Procedure 0 is NULL and 1 is COMPOUND; any other number is unavailable.
  if (call.procedure == 0) return kProcessOk;
  if (call.procedure != 1) return kProcessUnavailable;
  const std::string_view tag = in.string(kMaxNameArg);
  const uint32_t minor = in.u32();
  if (minor != 0) {
    out.u32(10021);  // NFS4ERR_MINOR_VERS_MISMATCH
    out.string(tag);
    // No operation results follow the echoed tag.
    out.u32(0);
    return kProcessOk;
  }
  const uint32_t ops = in.u32();
  // Operations are not served: an empty compound succeeds, any other is not supported.
  out.u32(ops == 0 ? 0u : uint32_t(kNfsErrNotSupp));
  out.string(tag);
  out.u32(0);
  return kProcessOk;
}

}  // namespace quilo::nfs
