// NFS version 2: the procedure table and a handler per procedure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "nfs/dir_reader.h"
#include "nfs/nfs_common.h"
#include "nfs/nfs_program.h"
#include "platform/file_io.h"

namespace quilo::nfs {

namespace {

// Procedure numbers 0 to 17 in version 2 order. ROOT (3) and WRITECACHE (7) get Null2's empty
// reply.
enum : uint32_t {
  kNull, kGetattr, kSetattr, kRoot, kLookup, kReadlink, kRead, kWritecache, kWrite, kCreate,
  kRemove, kRename, kLink, kSymlink, kMkdir, kRmdir, kReaddir, kStatfs,
};

// All ones marks a sattr field the client left unset.
constexpr uint32_t kNotSet = 0xFFFFFFFFu;
// Seventeen 32-bit words as Fattr2 writes them: eleven single fields and three times of two words
// each, 17 × 4 = 68. Read2 uses it to step back from its count word to the status.
constexpr size_t kFattr2Size = 68;

struct Sattr2 {
  uint32_t mode = kNotSet;
  uint32_t size = kNotSet;
};

// All eight sattr words are read so the stream stays aligned for later arguments. Only mode and
// size are kept, and uid, gid and both times are dropped.
Sattr2 read_sattr2(I_Stream& in) {
  Sattr2 s;
  s.mode = in.u32();
  in.u32(), in.u32();  // uid, gid
  s.size = in.u32();
  in.u32(), in.u32(), in.u32(), in.u32();  // atime, mtime
  return s;
}

// Version 2 has no status for these.
uint32_t v2_status(uint32_t s) {
  // Version 3 statuses that version 2 lacks become IO. For example, NOTSUPP (10004) goes out as 5.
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

// Version 2 handles are a fixed kHandleSizeV2 bytes with no length word.
std::span<const uint8_t> read_handle(I_Stream& in) { return in.fixed(kHandleSizeV2); }

}  // namespace

int CRPCProg_NFS::ProcessV2(I_Stream& in, O_Stream& out, const CallData& call) {
  // The changes flag marks the procedures that modify the export. It drives both the read-only
  // refusal and the change count.
  static constexpr Procedure kProcedures[] = {
      {kNull, false, &CRPCProg_NFS::Null2},
      {kGetattr, false, &CRPCProg_NFS::Getattr2},
      {kSetattr, true, &CRPCProg_NFS::Setattr2},
      {kRoot, false, &CRPCProg_NFS::Null2},
      {kLookup, false, &CRPCProg_NFS::Lookup2},
      {kReadlink, false, &CRPCProg_NFS::Readlink2},
      {kRead, false, &CRPCProg_NFS::Read2},
      {kWritecache, false, &CRPCProg_NFS::Null2},
      {kWrite, true, &CRPCProg_NFS::Write2},
      {kCreate, true, &CRPCProg_NFS::Create2},
      {kRemove, true, &CRPCProg_NFS::Remove2},
      {kRename, true, &CRPCProg_NFS::Rename2},
      {kLink, true, &CRPCProg_NFS::Link2},
      {kSymlink, true, &CRPCProg_NFS::Symlink2},
      {kMkdir, true, &CRPCProg_NFS::Mkdir2},
      {kRmdir, true, &CRPCProg_NFS::Rmdir2},
      {kReaddir, false, &CRPCProg_NFS::Readdir2},
      {kStatfs, false, &CRPCProg_NFS::Statfs2},
  };
  const Procedure* p = FindProcedure(kProcedures, call.procedure);
  if (!p) return kProcessUnavailable;
  // The mark lives until the handler returns, so a changing procedure's count covers the whole
  // handler.
  const ChangeMark mark(changes_, p->changes);
  // Version 2 refuses a change on a read-only export once its arguments are read (a short one
  // stays GARBAGE_ARGS): the handler asks Refused2 there.
  Call c{in, out, call, p->changes && options_.read_only};
  return (this->*p->handler)(c);
}

// ---------------------------------------------------------------------------------------------
// Reply tails

void CRPCProg_NFS::Fattr2(O_Stream& out, const NfsAttr& a) const {
  // Octal file-type bits indexed by type: 1 regular, 2 directory, 3 block, 4 character, 5 link, 6
  // socket, 7 FIFO. Index 0 and types of 8 or more add none.
  static const uint32_t kTypeBits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000};
  // Version 2 file types: NFSOCK is 6 in some clients; a FIFO is 8 (NFFIFO).
  const uint32_t type = a.type == kTypeFifo ? 8 : a.type;
  out.u32(type);
  out.u32(a.mode | (a.type < 8 ? kTypeBits[a.type] : 0));
  out.u32(a.nlink);
  out.u32(a.uid);
  out.u32(a.gid);
  // A size of 4 GiB or more cannot fit, so it goes out as 0xFFFFFFFF with 0 blocks. Otherwise
  // blocks round up in 8192-byte units, so 10000 bytes gives 2.
  const bool huge = a.size >= (uint64_t(1) << 32);
  out.u32(huge ? 0xFFFFFFFFu : uint32_t(a.size));
  out.u32(8192);  // blocksize
  out.u32(0);     // rdev
  out.u32(huge ? 0 : uint32_t((a.size + 8191) / 8192));
  out.u32(uint32_t(kFsid));
  // Only the low 32 bits of the file id fit. Times go out as whole seconds with 0 microseconds.
  out.u32(uint32_t(a.fileid));
  out.u32(a.atime), out.u32(0);
  out.u32(a.mtime), out.u32(0);
  out.u32(a.ctime), out.u32(0);
}

void CRPCProg_NFS::Attrstat2(O_Stream& out, uint32_t s, const NfsAttr& a) const {
  out.u32(v2_status(s));
  // The check uses the unmapped status, so only success carries attributes. A failure writes the
  // status word alone.
  if (s == kNfsOk) Fattr2(out, a);
}

void CRPCProg_NFS::AttrstatOf2(O_Stream& out, uint32_t s, const Object& o) const {
  NfsAttr a;
  // Attributes are read only for a successful status. A failed read becomes the status through its
  // errno.
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  Attrstat2(out, s, a);
}

void CRPCProg_NFS::Diropres2(O_Stream& out, uint32_t s, const Object& o, const NfsAttr& a) const {
  out.u32(v2_status(s));
  if (s == kNfsOk) {
    // A version 2 handle is the first kHandleSizeV2 bytes of the handle make_handle builds from
    // the table index.
    out.fixed(std::span<const uint8_t>(make_handle(o.index).data(), kHandleSizeV2));
    Fattr2(out, a);
  }
}

// Handlers call this only after reading every argument, so a short call still fails as
// GARBAGE_ARGS before any ROFS reply.
bool CRPCProg_NFS::Refused2(Call& c) {
  if (c.refuse) c.out.u32(kNfsErrRofs);
  return c.refuse;
}

// ---------------------------------------------------------------------------------------------
// Procedures

// NULL, ROOT and WRITECACHE do nothing.
int CRPCProg_NFS::Null2(Call&) { return kProcessOk; }

int CRPCProg_NFS::Getattr2(Call& c) {
  Object o;
  AttrstatOf2(c.out, Resolve(read_handle(c.in), kHandleSizeV2, &o), o);
  return kProcessOk;
}

int CRPCProg_NFS::Setattr2(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  const Sattr2 sa = read_sattr2(c.in);
  if (Refused2(c)) return kProcessOk;
  // A handle can resolve to a path that no longer exists. That case is NOENT rather than
  // attributes of nothing.
  if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
  if (s == kNfsOk && sa.mode != kNotSet) ApplyMode(o, sa.mode);  // a failure is ignored
  if (s == kNfsOk && sa.size != kNotSet) s = Truncate(o, sa.size);
  AttrstatOf2(c.out, s, o);
  return kProcessOk;
}

int CRPCProg_NFS::Lookup2(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
  // LOOKUP alone accepts "." and ".."; create, remove, rename and symlink pass false.
  if (s == kNfsOk) s = ResolveChild(dir, name, true, &o, true);
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  Diropres2(c.out, s, o, a);
  return kProcessOk;
}

int CRPCProg_NFS::Readlink2(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  // Without attribute streams on the export, READLINK answers NXIO for any valid handle.
  if (!options_.streams) s = s == kNfsOk ? kNfsErrNxio : s;
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  std::string target;
  // Only a link whose recorded target length is 1 to kMaxLinkTarget bytes is read. Anything else
  // is IO.
  if (s == kNfsOk && (a.type != kTypeLink || a.size < 1 || a.size > kMaxLinkTarget)) s = kNfsErrIo;
  if (s == kNfsOk && !ReadTarget(o, a, &target)) s = kNfsErrIo;
  c.out.u32(v2_status(s));
  if (s == kNfsOk) c.out.string(target);
  return kProcessOk;
}

int CRPCProg_NFS::Read2(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  const uint32_t offset = c.in.u32();
  // The count is capped at kReadMaxV2 (8192). The offset is 32 bits, so reads stop short of 4 GiB.
  const uint32_t count = std::min(c.in.u32(), kReadMaxV2);
  c.in.u32();  // total count
  UniqueFd fd;
  if (s == kNfsOk) {
    fd.reset(fs_->Open(o.rel, O_RDONLY));
    if (!fd) s = errno == ENOENT ? kNfsErrNoEnt : kNfsErrIo;
  }
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  if (s == kNfsOk && a.type == kTypeDirectory) s = kNfsErrIsDir;
  O_Stream& out = c.out;
  Attrstat2(out, s, a);
  if (s != kNfsOk) return kProcessOk;
  // Reply layout: status, 68 bytes of attributes, the count word at head, then the data. An error
  // truncates to head − 68 − 4, the status word, and rewrites it as IO.
  const size_t head = out.pos();
  out.u32(0);
  uint8_t* data = out.reserve(count);
  if (!data) return kProcessOk;
  const ssize_t n = pread_full(fd.get(), data, count, offset);
  if (n < 0) {
    out.truncate(head - kFattr2Size - 4);  // back to the status
    out.u32(kNfsErrIo);
    return kProcessOk;
  }
  // Shrinks to the bytes actually read. For example, a request for 8192 that reads 101 bytes near
  // the end keeps 101, patches the count to 101 and pads 3 bytes.
  out.truncate(head + 4 + size_t(n));
  out.u32_at(head, uint32_t(n));
  pad_data(out, size_t(n));
  return kProcessOk;
}

int CRPCProg_NFS::Write2(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  // Begin offset and total count are read and ignored. Only the 32-bit offset positions the write.
  c.in.u32();  // begin offset
  const uint32_t offset = c.in.u32();
  c.in.u32();  // total count
  const auto data = c.in.opaque(kInputBufferSize);
  if (Refused2(c)) return kProcessOk;
  size_t written = 0;
  // Version 2 writes are stable when answered.
  if (s == kNfsOk) s = WriteData(o, offset, data, true, &written);
  // A write that stores fewer bytes than sent is reported as IO.
  if (s == kNfsOk && written != data.size()) s = kNfsErrIo;
  AttrstatOf2(c.out, s, o);
  return kProcessOk;
}

int CRPCProg_NFS::Create2(Call& c) { return MakeEntry2(c, false); }

int CRPCProg_NFS::Mkdir2(Call& c) { return MakeEntry2(c, true); }

int CRPCProg_NFS::MakeEntry2(Call& c, bool directory) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  const Sattr2 sa = read_sattr2(c.in);
  if (Refused2(c)) return kProcessOk;
  if (s == kNfsOk && !Exists(dir)) s = kNfsErrNoEnt;
  if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
  if (s == kNfsOk) {
    if (!directory) {
      // The sattr mode is not used for files. An existing file is truncated only when the client
      // sent size 0.
      s = CreateFile(o, kCreateUnchecked, sa.size == 0);
    } else {
      s = MakeDirectory(o);
      // A directory's mode is applied only with attribute streams and a mode set, and a failure
      // there is ignored.
      if (s == kNfsOk && options_.streams && sa.mode != kNotSet) ApplyMode(o, sa.mode);
    }
  }
  NfsAttr a;
  if (s == kNfsOk) s = status_from_errno(Attributes(o, &a));
  Diropres2(c.out, s, o, a);
  return kProcessOk;
}

int CRPCProg_NFS::Remove2(Call& c) { return RemoveEntry2(c, false); }

int CRPCProg_NFS::Rmdir2(Call& c) { return RemoveEntry2(c, true); }

int CRPCProg_NFS::RemoveEntry2(Call& c, bool directory) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  if (Refused2(c)) return kProcessOk;
  // Passing false refuses "." and "..". No existence check precedes it, so an unlink of a vanished
  // entry reports what Unlink returns.
  if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
  if (s == kNfsOk) s = Unlink(o, directory);
  c.out.u32(v2_status(s));
  return kProcessOk;
}

int CRPCProg_NFS::Rename2(Call& c) {
  Object from_dir, to_dir, from, to;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &from_dir);
  // Held as an owned string while the second handle and name are read.
  const std::string from_name(c.in.string(kMaxNameArg));
  const uint32_t s2 = Resolve(read_handle(c.in), kHandleSizeV2, &to_dir);
  const std::string_view to_name = c.in.string(kMaxNameArg);
  if (Refused2(c)) return kProcessOk;
  // The first handle's failure wins. The second's status counts only when the first resolved.
  if (s == kNfsOk) s = s2;
  if (s == kNfsOk) s = ResolveChild(from_dir, from_name, false, &from, true);
  if (s == kNfsOk) s = ResolveChild(to_dir, to_name, false, &to, true);
  if (s == kNfsOk) s = Rename(from, to);
  c.out.u32(v2_status(s));
  return kProcessOk;
}

// Hard links are not made: only a call that fails anyway gets a status.
int CRPCProg_NFS::Link2(Call& c) {
  // An unresolvable target directory is reported as STALE. When every check passes, no status is
  // written and the call returns kProcessUnavailable.
  Object o, dir;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  const uint32_t s2 = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  c.in.string(kMaxNameArg);
  if (Refused2(c)) return kProcessOk;
  if (s == kNfsOk && !Exists(o)) s = kNfsErrNoEnt;
  if (s == kNfsOk && s2 != kNfsOk) s = kNfsErrStale;
  if (s != kNfsOk) {
    c.out.u32(s);
    return kProcessOk;
  }
  return kProcessUnavailable;
}

int CRPCProg_NFS::Symlink2(Call& c) {
  Object dir, o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  const std::string_view name = c.in.string(kMaxNameArg);
  const std::string_view target = c.in.string(kMaxNameArg);
  const Sattr2 sa = read_sattr2(c.in);
  if (Refused2(c)) return kProcessOk;
  // Symlinks are made only on an export with attribute streams; without them the call is NXIO.
  if (s == kNfsOk && !options_.streams) s = kNfsErrNxio;
  if (s == kNfsOk) s = ResolveChild(dir, name, false, &o, true);
  // Clients send the link's mode, with or without the link type bits.
  if (s == kNfsOk) s = MakeSymlink(o, target, sa.mode == kNotSet ? 0777 : sa.mode);
  c.out.u32(v2_status(s));
  return kProcessOk;
}

int CRPCProg_NFS::Readdir2(Call& c) {
  O_Stream& out = c.out;
  Object dir;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &dir);
  // The four cookie bytes are big-endian. 00 00 00 05 gives 5: the first five entries are skipped,
  // and the next reply resumes after the last position sent.
  const auto cookie_bytes = c.in.fixed(4);
  const uint32_t cookie = uint32_t(cookie_bytes[0]) << 24 | uint32_t(cookie_bytes[1]) << 16 |
                          uint32_t(cookie_bytes[2]) << 8 | cookie_bytes[3];
  const uint32_t count = c.in.u32();
  UniqueFd fd;
  if (s == kNfsOk) {
    fd.reset(fs_->Open(dir.rel, O_RDONLY | O_DIRECTORY));
    if (!fd) s = status_from_errno(errno);
  }
  const size_t status_pos = out.pos();
  out.u32(v2_status(s));
  if (s != kNfsOk) return kProcessOk;
  // Version 2 cookies are 32 bits: the entry's position from the start of the directory.
  const size_t limit = std::min<size_t>(std::min<size_t>(count, kReadMaxV2), out.room() + 4);
  auto reader = std::make_unique<DirReader>(fd.get());
  std::string_view name;
  uint64_t off = 0;
  uint32_t position = 0;
  bool eof = true;
  uint32_t sent = 0;
  while (reader->Next(&name, &off)) {
    ++position;
    // Position counts every entry read, including skipped ones, so a sent cookie is the entry's
    // own position.
    if (position <= cookie) continue;
    Object o;
    if (name == ".") o = dir;
    else if (name == "..") o.rel = parent_path(dir.rel);
    else o.rel = child_path(dir.rel, name);
    // An entry the path table cannot take is dropped but still consumes its position. "." keeps
    // the directory's own index.
    if (name != "." && Enter(o.rel, &o.index) != kNfsOk) continue;
    // Flag, file id, name length, padded name and cookie. For "abc" that is 4+4+4+3+1+4 = 20
    // bytes, and the extra 8 reserves the closing list end and eof words.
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
  // If not even the first entry fits, the reply becomes IO instead of an empty, unfinished list.
  if (!eof && sent == 0) {
    out.truncate(status_pos);
    out.u32(kNfsErrIo);
    return kProcessOk;
  }
  out.boolean(false);
  out.boolean(eof);
  return kProcessOk;
}

int CRPCProg_NFS::Statfs2(Call& c) {
  Object o;
  uint32_t s = Resolve(read_handle(c.in), kHandleSizeV2, &o);
  struct statvfs vfs{};
  if (s == kNfsOk && statvfs(fs_->root().c_str(), &vfs) != 0) s = kNfsErrIo;
  c.out.u32(v2_status(s));
  if (s != kNfsOk) return kProcessOk;
  // Uses the fragment size when set, else the block size.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  uint64_t blocks = vfs.f_blocks, avail = vfs.f_bavail;
  // Scale to fit 32 bits.
  while (blocks > 0xFFFFFFFFu && unit < (uint64_t(1) << 30)) {
    unit *= 2;
    blocks /= 2;
    avail /= 2;
  }
  // The advertised transfer size is 1400 over UDP and 8192 otherwise.
  c.out.u32(c.data.transport == kTransportUdp ? 1400 : 8192);
  c.out.u32(uint32_t(unit));
  c.out.u32(uint32_t(blocks));
  c.out.u32(uint32_t(avail));
  // The same available count goes out as both free and available blocks.
  c.out.u32(uint32_t(avail));
  return kProcessOk;
}

}  // namespace quilo::nfs
