// Version 3 READDIR and READDIRPLUS: a listing reads on from where its last reply ended, and
// the next READDIRPLUS reply is prepared while the client reads this one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "nfs/dir_reader.h"
#include "nfs/nfs_common.h"
#include "nfs/nfs_program.h"

namespace quilo::nfs {

namespace {

// The least an entry takes in a reply (a name of 1 byte), and the bytes of directory records to
// ask for a reply of `limit` bytes: about 40 per entry for short names (longer ones just take
// another read).
size_t least_entry(bool plus) { return 4 + 8 + 4 + 4 + 8 + (plus ? 4 + 84 + 4 + 4 + kHandleSize : 0); }
size_t records_for(size_t limit, bool plus) { return (limit / least_entry(plus) + 3) * 40; }

}  // namespace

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
    if (name != "." && Enter(o.rel, &o.index) != kNfsOk) continue;
    const size_t entry = 4 + 8 + 4 + name.size() + xdr_pad(name.size()) + 8 +
                         (plus ? 4 + 84 + 4 + 4 + kHandleSize : 0);
    // 8 more bytes close the list (FALSE, eof).
    if ((out.pos() - start) + entry + 8 > limit) {
      reader->Unread();  // the next call starts with it
      r.eof = false;
      break;
    }
    out.boolean(true);
    out.u64(o.index);
    out.string(name);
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
        PostOpAttr(out, o);
      }
      out.boolean(true);
      out.opaque(make_handle(o.index));
    }
    r.last_cookie = next;
    ++r.sent;
  }
  r.error = reader->error();
  return r;
}

uint32_t CRPCProg_NFS::Listing3(I_Stream& in, O_Stream& out, bool plus) {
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
  if (open && open->prepared) {
    OpenDirectories::Dir::Prepared p = std::move(*open->prepared);
    open->prepared.reset();
    if (p.plus == plus && p.count == count && p.verifier == verifier &&
        p.changes == changes_.load() && p.body.size() <= limit) {
      out.truncate(status_pos);
      out.fixed(p.body);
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
    open->reader->set_chunk(chunk);
  } else {
    open = OpenListing(dir, cookie, dst, chunk);
    if (!open) {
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
  if (!r.eof && r.sent == 0) {
    out.truncate(status_pos);
    out.u32(kNfsErrTooSmall);
    out.boolean(true);
    write_fattr3(out, da);
    return kNfsErrTooSmall;
  }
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
  defer_after_reply([this, dir, count, verifier, cookie] { Prepare(dir, count, verifier, cookie); });
}

void CRPCProg_NFS::Prepare(const Object& dir, uint32_t count, const std::array<uint8_t, 8>& verifier,
                           uint64_t cookie) {
  const uint64_t changes = changes_.load();
  NfsAttr da;
  struct stat dst{};
  if (Attributes(dir, &da, &dst) != 0 || da.type != kTypeDirectory) return;
  std::unique_ptr<OpenDirectories::Dir> open = open_dirs_.Take(dir.index, cookie, dst.st_dev, dst.st_ino);
  if (!open) return;
  const size_t limit = std::min<size_t>(count, kReadMax);
  std::vector<uint8_t> buf(limit);
  O_Stream out{std::span<uint8_t>(buf)};
  out.u32(kNfsOk);
  out.boolean(true);
  write_fattr3(out, da);
  out.fixed(verifier);
  open->reader->set_chunk(records_for(limit, true));
  const Listed r = WriteEntries(dir, true, limit, 0, *open, out);
  if (r.sent > 0 && !r.error && out.ok() && out.room() >= 8) {
    out.boolean(false);
    out.boolean(r.eof);
    buf.resize(out.pos());
    open->prepared = OpenDirectories::Dir::Prepared{std::move(buf), count, true, verifier, changes,
                                                     r.eof, r.last_cookie};
  } else if (!open->reader->Seek(cookie)) {
    return;  // the descriptor is dropped; the call opens the directory again
  }
  open->cookie = cookie;
  open_dirs_.Put(std::move(open));
}

int CRPCProg_NFS::Readdir3(Call& c) {
  Listing3(c.in, c.out, false);
  return kProcessOk;
}

int CRPCProg_NFS::Readdirplus3(Call& c) {
  Listing3(c.in, c.out, true);
  return kProcessOk;
}

}  // namespace quilo::nfs
