// NFS version 3: the procedure table and a handler per procedure (the listings are in
// nfs_v3_readdir.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nfs/nfs_common.h"
#include "nfs/nfs_program.h"
#include "platform/file_io.h"

namespace quilo::nfs {

namespace {

// Procedure numbers in wire order, from kNull as 0 to kCommit as 21. kMknod and kLink keep their
// places so the later numbers line up, though the table below has no entry for them.
enum : uint32_t {
  kNull, kGetattr, kSetattr, kLookup, kAccess, kReadlink, kRead, kWrite, kCreate, kMkdir,
  kSymlink, kMknod, kRemove, kRmdir, kRename, kLink, kReaddir, kReaddirplus, kFsstat, kFsinfo,
  kPathconf, kCommit,
};

// The two stable_how values a WRITE reply can carry; a request asking for data sync (1) is
// answered with kFileSync, since any stable request is synced in full.
constexpr uint32_t kFileSync = 2;
constexpr uint32_t kUnstable = 0;

// Only the sattr3 fields the handlers act on; uid, gid and the times are read past and dropped.
struct Sattr3 {
  bool set_mode = false;
  uint32_t mode = 0;
  bool set_size = false;
  uint64_t size = 0;
};

// Consumes a whole sattr3 whatever was set, so the stream lands on the next argument. Each field
// is a boolean then a value, and each time is a time_how where 2 is followed by two words; a
// time_how above 2 throws XdrError.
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

// A handle is a variable-length opaque of at most kHandleSize bytes; Resolve decides whether its
// contents name anything.
std::span<const uint8_t> read_handle(I_Stream& in) { return in.opaque(kHandleSize); }

}  // namespace

// Finds the call's procedure in the table, refuses changing procedures on a read-only export, and
// otherwise runs the handler with a Call carrying both streams. The second field of each entry
// says whether the procedure changes the export.
int CRPCProg_NFS::ProcessV3(I_Stream& in, O_Stream& out, const CallData& call) {
  // MKNOD and LINK are not served.
  static constexpr Procedure kProcedures[] = {
      {kNull, false, &CRPCProg_NFS::Null3},
      {kGetattr, false, &CRPCProg_NFS::Getattr3},
      {kSetattr, true, &CRPCProg_NFS::Setattr3},
      {kLookup, false, &CRPCProg_NFS::Lookup3},
      {kAccess, false, &CRPCProg_NFS::Access3},
      {kReadlink, false, &CRPCProg_NFS::Readlink3},
      {kRead, false, &CRPCProg_NFS::Read3},
      {kWrite, true, &CRPCProg_NFS::Write3},
      {kCreate, true, &CRPCProg_NFS::Create3},
      {kMkdir, true, &CRPCProg_NFS::Mkdir3},
      {kSymlink, true, &CRPCProg_NFS::Symlink3},
      {kRemove, true, &CRPCProg_NFS::Remove3},
      {kRmdir, true, &CRPCProg_NFS::Rmdir3},
      {kRename, true, &CRPCProg_NFS::Rename3},
      {kReaddir, false, &CRPCProg_NFS::Readdir3},
      {kReaddirplus, false, &CRPCProg_NFS::Readdirplus3},
      {kFsstat, false, &CRPCProg_NFS::Fsstat3},
      {kFsinfo, false, &CRPCProg_NFS::Fsinfo3},
      {kPathconf, false, &CRPCProg_NFS::Pathconf3},
      {kCommit, false, &CRPCProg_NFS::Commit3},
  };
  // An unknown number, MKNOD and LINK among them, has no table entry and is answered as
  // unavailable.
  const Procedure* p = FindProcedure(kProcedures, call.procedure);
  if (!p) return kProcessUnavailable;
  // refuse is set only when the procedure changes the export and the export is read-only.
  Call c{in, out, call, p->changes && options_.read_only};
  // A read-only export refuses every procedure that would change it, arguments unread.
  if (c.refuse) {
    // ROFS with an empty wcc_data; the handle and the other arguments stay unread.
    StatusWcc(out, kNfsErrRofs);
    // RENAME's reply carries a wcc_data for each of its two directories, so a second empty one
    // follows.
    if (p->number == kRename) WccData(out, nullptr);  // both directories
    return kProcessOk;
  }
  // Held for the handler's whole run. For a changing procedure it raises changes_ on entry and
  // again on exit, and a READDIRPLUS reply prepared under another value of changes_ is then not
  // served.
  const ChangeMark mark(changes_, p->changes);
  // handler is a member pointer called on this object, and its result is the call's result.
  return (this->*p->handler)(c);
}

// ---------------------------------------------------------------------------------------------
// Reply tails

void CRPCProg_NFS::PostOpAttr(O_Stream& out, const Object& o) const {
  NfsAttr a;
  // A failure to stat the object becomes an absent post_op_attr rather than an error status.
  if (Attributes(o, &a) != 0) {
    out.boolean(false);
    return;
  }
  out.boolean(true);
  write_fattr3(out, a);
}

// Pre-op attributes are always absent; post-op attributes are read fresh from after, or are absent
// when after is null.
void CRPCProg_NFS::WccData(O_Stream& out, const Object* after) const {
  out.boolean(false);  // no attributes from before
  if (after) PostOpAttr(out, *after);
  else out.boolean(false);
}

// On failure the post-op attributes are left out even when after is given, so a failed operation
// never stats its object.
void CRPCProg_NFS::StatusWcc(O_Stream& out, uint32_t s, const Object* after) const {
  out.u32(s);
  WccData(out, s == kNfsOk ? after : nullptr);
}

// Status, then a post_op_attr that is present with a only on success, so callers may pass an
// unfilled a after a failure.
void CRPCProg_NFS::StatusAttr3(O_Stream& out, uint32_t s, const NfsAttr& a) {
  out.u32(s);
  out.boolean(s == kNfsOk);
  if (s == kNfsOk) write_fattr3(out, a);
}

// Reply of CREATE, MKDIR and SYMLINK: on success a present handle for o and o's attributes, then
// the wcc_data of dir; on failure the status and an empty wcc_data.
void CRPCProg_NFS::DirOpReply3(O_Stream& out, uint32_t s, const Object& o, const Object& dir) const {
  out.u32(s);
  if (s == kNfsOk) {
    out.boolean(true);
    out.opaque(make_handle(o.index));
    PostOpAttr(out, o);
  }
  WccData(out, s == kNfsOk ? &dir : nullptr);
}

// Reads a handle off the stream and, when it resolves, stats the object; an errno from Attributes
// is turned into a status.
uint32_t CRPCProg_NFS::ResolveAttributes(I_Stream& in, Object* o, NfsAttr* a) const {
  const uint32_t s = Resolve(read_handle(in), kHandleSize, o);
  return s == kNfsOk ? status_from_errno(Attributes(*o, a)) : s;
}

// ---------------------------------------------------------------------------------------------
// Procedures

int CRPCProg_NFS::Null3(Call&) { return kProcessOk; }

// GETATTR's success reply is a bare fattr3 with no boolean before it, so StatusAttr3 does not fit
// here.
int CRPCProg_NFS::Getattr3(Call& c) {
  Object o;
  NfsAttr a;
  const uint32_t s = ResolveAttributes(c.in, &o, &a);
  c.out.u32(s);
  if (s == kNfsOk) write_fattr3(c.out, a);
  return kProcessOk;
}

// Every argument is read before any is acted on. The mode goes before the size, and a failed mode
// leaves the size alone.
int CRPCProg_NFS::Setattr3(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &o);
  const Sattr3 sa = read_sattr3(c.in);
  if (c.in.boolean()) c.in.u32(), c.in.u32();  // guard: not checked
  // A handle can resolve to a path that has since gone; Exists turns that into NOENT.
  if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
  if (s == kNfsOk && sa.set_mode) s = ApplyMode(o, sa.mode);
  if (s == kNfsOk && sa.set_size) s = Truncate(o, sa.size);
  StatusWcc(c.out, s, &o);
  return kProcessOk;
}

// "." and ".." are accepted here (allow_dots is true) and resolve to the directory itself or its
// parent.
int CRPCProg_NFS::Lookup3(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
  if (s == kNfsOk) s = ResolveChild(dir, name, true, &o, false);
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  c.out.u32(s);
  if (s == kNfsOk) {
    c.out.opaque(make_handle(o.index));
    c.out.boolean(true);
    write_fattr3(c.out, a);
  }
  // The directory's attributes are always sent as absent, after the object part on success or
  // right after the status on failure.
  c.out.boolean(false);  // directory attributes
  return kProcessOk;
}

// The requested bits are echoed back as granted, with no check of the object's permissions; only a
// read-only export removes bits.
int CRPCProg_NFS::Access3(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &o);
  uint32_t access = c.in.u32();
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  StatusAttr3(c.out, s, a);
  if (s != kNfsOk) return kProcessOk;
  // For example, a request for read, modify and delete on a read-only export comes back as read
  // alone.
  if (options_.read_only) access &= ~uint32_t(kAccessModify | kAccessExtend | kAccessDelete);
  c.out.u32(access);
  return kProcessOk;
}

int CRPCProg_NFS::Readlink3(Call& c) {
  Object o;
  NfsAttr a;
  uint32_t s = ResolveAttributes(c.in, &o, &a);
  std::string target;
  // The target length comes from the link's attributes and must be 1 to kMaxLinkTarget bytes; a
  // non-link or any other length is INVAL.
  if (s == kNfsOk && (a.type != kTypeLink || a.size < 1 || a.size > kMaxLinkTarget))
    s = kNfsErrInval;
  // A target that can't be read is reported as ACCES.
  if (s == kNfsOk && !ReadTarget(o, a, &target)) s = kNfsErrAcces;
  StatusAttr3(c.out, s, a);
  if (s == kNfsOk) c.out.string(target);
  return kProcessOk;
}

// count is capped at kReadMax. Room for count bytes is reserved and filled by pread_full, then the
// buffer is cut to what was read and the count, eof and length words are patched in place.
int CRPCProg_NFS::Read3(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &o);
  const uint64_t offset = c.in.u64();
  const uint32_t count = std::min(c.in.u32(), kReadMax);
  UniqueFd fd;
  struct stat st{};
  if (s == kNfsOk) {
    fd.reset(fs_->Open(o.rel, O_RDONLY));
    // errno is read at once, before fstat or any other call can change it.
    if (!fd) s = errno == ENOENT ? kNfsErrNoEnt : kNfsErrIo;
    else if (fstat(fd.get(), &st) != 0) s = kNfsErrIo;
    else if (S_ISDIR(st.st_mode)) s = kNfsErrIsDir;
  }
  O_Stream& out = c.out;
  out.u32(s);
  out.boolean(false);  // attributes
  if (s != kNfsOk) return kProcessOk;
  // head marks the count word; the status and the attributes boolean, 8 bytes, lie just before it.
  const size_t head = out.pos();
  out.u32(0), out.u32(0), out.u32(0);  // count, eof, data length
  uint8_t* data = out.reserve(count);
  if (!data) return kProcessOk;  // the dispatcher answers SYSTEM_ERR
  // An offset beyond INT64_MAX can't be an off_t, so it reads nothing and is answered as an empty
  // read at end of file.
  const ssize_t n = offset > uint64_t(INT64_MAX) ? 0 : pread_full(fd.get(), data, count, offset);
  if (n < 0) {
    out.truncate(head - 8);  // back to the status
    out.u32(kNfsErrIo);
    out.boolean(false);
    return kProcessOk;
  }
  out.truncate(head + 12 + size_t(n));
  out.u32_at(head, uint32_t(n));
  // eof is set when the read reaches the size fstat saw. For example, with size 100, offset 90 and
  // count 50, n is 10 and 90 + 10 >= 100 gives 1.
  out.u32_at(head + 4, offset + uint64_t(n) >= uint64_t(st.st_size) ? 1 : 0);
  out.u32_at(head + 8, uint32_t(n));
  // The data is padded to four bytes, so 10 bytes read get 2 zero bytes.
  pad_data(out, size_t(n));
  return kProcessOk;
}

// The opaque may carry more bytes than count; only the first count are written, and a count larger
// than the data writes just the data. A stable_how above 2 throws.
int CRPCProg_NFS::Write3(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &o);
  const uint64_t offset = c.in.u64();
  const uint32_t count = c.in.u32();
  const uint32_t stable = c.in.u32();
  if (stable > 2) throw XdrError("bad stable_how");
  auto data = c.in.opaque(kInputBufferSize);
  if (count < data.size()) data = data.first(count);
  size_t written = 0;
  // Any stable_how but unstable makes WriteData sync before answering.
  if (s == kNfsOk) s = WriteData(o, offset, data, stable != kUnstable, &written);
  StatusWcc(c.out, s, &o);
  if (s != kNfsOk) return kProcessOk;
  c.out.u32(uint32_t(written));
  // A data-sync request is answered as file sync.
  c.out.u32(stable == kUnstable ? kUnstable : kFileSync);
  // write_verifier_ is set once when this object is built, and COMMIT returns the same value.
  c.out.u64(write_verifier_);
  return kProcessOk;
}

// CREATE, MKDIR and SYMLINK: the object the new name names (its directory must exist).
uint32_t CRPCProg_NFS::NewChild3(uint32_t s, const Object& dir, std::string_view name,
                                 Object* o) const {
  // An earlier failure in s passes through unchanged. Dots are refused, and the child need not
  // exist yet.
  if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
  if (s == kNfsOk) s = ResolveChild(dir, name, false, o, false);
  return s;
}

// A how above exclusive throws. An exclusive create carries an 8-byte verifier instead of
// attributes, and it is skipped, not stored.
int CRPCProg_NFS::Create3(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  const int how = int(c.in.u32());
  if (how > kCreateExclusive) throw XdrError("bad createmode3");
  Sattr3 sa;
  if (how == kCreateExclusive) c.in.fixed(8);
  else sa = read_sattr3(c.in);
  s = NewChild3(s, dir, name, &o);
  // Guarded fails with EXIST on a name in use; unchecked opens any existing file, truncating it
  // only when the client set the size to 0.
  if (s == kNfsOk) {
    const bool exists = Exists(o);
    if (how == kCreateGuarded && exists) s = kNfsErrExist;
    // An exclusive create that finds the file is a retransmission: it stays as it is.
    else if (!(how == kCreateExclusive && exists))
      s = CreateFile(o, how, how == kCreateUnchecked && sa.set_size && sa.size == 0);
  }
  DirOpReply3(c.out, s, o, dir);
  return kProcessOk;
}

// The sattr3 is read and dropped; MakeDirectory alone decides the new directory's mode.
int CRPCProg_NFS::Mkdir3(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  read_sattr3(c.in);
  s = NewChild3(s, dir, name, &o);
  if (s == kNfsOk) s = MakeDirectory(o);
  DirOpReply3(c.out, s, o, dir);
  return kProcessOk;
}

// The target is read with the same bound as a name, and a mode that isn't set defaults to 0777.
int CRPCProg_NFS::Symlink3(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  const Sattr3 sa = read_sattr3(c.in);
  const std::string_view target = c.in.string(kMaxNameArg);
  s = NewChild3(s, dir, name, &o);
  if (s == kNfsOk) s = MakeSymlink(o, target, sa.set_mode ? sa.mode : 0777);
  DirOpReply3(c.out, s, o, dir);
  return kProcessOk;
}

// REMOVE and RMDIR differ only in whether Unlink removes a directory.
int CRPCProg_NFS::Remove3(Call& c) { return RemoveEntry3(c, false); }

int CRPCProg_NFS::Rmdir3(Call& c) { return RemoveEntry3(c, true); }

// The name must not be "." or ".."; the reply is the status and the directory's wcc_data.
int CRPCProg_NFS::RemoveEntry3(Call& c, bool directory) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, false);
  if (s == kNfsOk) s = Unlink(o, directory);
  StatusWcc(c.out, s, &dir);
  return kProcessOk;
}

// Both handles and names are read before either status is checked, so the stream is fully
// consumed, and the first failure wins. The reply is the status and two empty wcc_data whatever
// the outcome.
int CRPCProg_NFS::Rename3(Call& c) {
  Object from_dir, to_dir, from, to;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &from_dir);
  const std::string from_name(c.in.string(kMaxNameArg));
  const uint32_t s2 = Resolve(read_handle(c.in), kHandleSize, &to_dir);
  const std::string_view to_name = c.in.string(kMaxNameArg);
  // The target directory's failure is reported only when the source resolved.
  if (s == kNfsOk) s = s2;
  if (s == kNfsOk) s = ResolveChild(from_dir, from_name, false, &from, false);
  if (s == kNfsOk) s = ResolveChild(to_dir, to_name, false, &to, false);
  if (s == kNfsOk) s = Rename(from, to);
  StatusWcc(c.out, s);
  WccData(c.out, nullptr);
  return kProcessOk;
}

// Sizes come from statvfs of the export root, not of the handle's object, which only has to
// resolve and stat. Free and available bytes are both f_bavail, the file counts are 0 and invarsec
// is 0.
int CRPCProg_NFS::Fsstat3(Call& c) {
  Object o;
  NfsAttr a;
  uint32_t s = ResolveAttributes(c.in, &o, &a);
  struct statvfs vfs{};
  if (s == kNfsOk && statvfs(fs_->root().c_str(), &vfs) != 0) s = kNfsErrIo;
  StatusAttr3(c.out, s, a);
  if (s != kNfsOk) return kProcessOk;
  // f_frsize is the unit when set, else f_bsize; for example, 1000 blocks of 4096 report 4096000
  // bytes.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  c.out.u64(uint64_t(vfs.f_blocks) * unit);
  c.out.u64(uint64_t(vfs.f_bavail) * unit);
  c.out.u64(uint64_t(vfs.f_bavail) * unit);
  c.out.u64(0), c.out.u64(0), c.out.u64(0);
  c.out.u32(0);
  return kProcessOk;
}

// Fixed values in order: read max, preferred size and a 512-byte multiple, the same three for
// writes, the preferred READDIR size, the largest file size, a time_delta and a properties word.
int CRPCProg_NFS::Fsinfo3(Call& c) {
  Object o;
  NfsAttr a;
  const uint32_t s = ResolveAttributes(c.in, &o, &a);
  StatusAttr3(c.out, s, a);
  if (s != kNfsOk) return kProcessOk;
  c.out.u32(kReadMax), c.out.u32(kReadMax), c.out.u32(512);
  c.out.u32(kWriteMax), c.out.u32(kWriteMax), c.out.u32(512);
  c.out.u32(kDirPref);
  c.out.u64(0x7FFFFFFF);
  // The time_delta of 1 second and 0 nanoseconds matches write_fattr3, which sends 0 nanoseconds.
  c.out.u32(1), c.out.u32(0);
  c.out.u32(0x10);
  return kProcessOk;
}

// linkmax is sent as 1, with name_max from kMaxNameLength.
int CRPCProg_NFS::Pathconf3(Call& c) {
  Object o;
  NfsAttr a;
  const uint32_t s = ResolveAttributes(c.in, &o, &a);
  StatusAttr3(c.out, s, a);
  if (s != kNfsOk) return kProcessOk;
  c.out.u32(1);            // linkmax
  c.out.u32(kMaxNameLength);
  c.out.boolean(true);     // no_trunc: longer names are refused
  c.out.boolean(true);     // chown_restricted
  c.out.boolean(false);    // case_insensitive
  c.out.boolean(true);     // case_preserving
  return kProcessOk;
}

// Syncs the whole file's data whatever range is asked, and answers with the same verifier WRITE
// sends.
int CRPCProg_NFS::Commit3(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSize, &o);
  c.in.u64(), c.in.u32();  // offset, count: the whole file is synced
  if (s == kNfsOk) {
    UniqueFd fd(fs_->Open(o.rel, O_RDONLY));
    if (!fd) s = status_from_errno(errno);
    else if (fdatasync(fd.get()) != 0) s = kNfsErrIo;
  }
  StatusWcc(c.out, s);
  if (s == kNfsOk) c.out.u64(write_verifier_);
  return kProcessOk;
}

}  // namespace quilo::nfs
