// The NFS program (100003): version 2 (RFC 1094) and version 3 (RFC 1813) procedures over the
// export, and a minimal version 4 (only NULL and an empty COMPOUND).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "nfs/dir_reader.h"
#include "nfs/nfs_fs.h"
#include "nfs/path_table.h"
#include "nfs/rpc.h"

namespace quilo::nfs {

// NFS version 3 status numbers (version 2 shares those it has).
enum NfsStatus : uint32_t {
  kNfsOk = 0,
  kNfsErrPerm = 1,
  kNfsErrNoEnt = 2,
  kNfsErrIo = 5,
  kNfsErrNxio = 6,
  kNfsErrAcces = 13,
  kNfsErrExist = 17,
  kNfsErrNotDir = 20,
  kNfsErrIsDir = 21,
  kNfsErrInval = 22,
  kNfsErrFbig = 27,
  kNfsErrNoSpc = 28,
  kNfsErrRofs = 30,
  kNfsErrNameTooLong = 63,
  kNfsErrNotEmpty = 66,
  kNfsErrStale = 70,
  kNfsErrNotSupp = 10004,
  kNfsErrTooSmall = 10005,
  kNfsErrServerFault = 10006,
};

// ACCESS bits.
enum AccessBits : uint32_t {
  kAccessRead = 0x01,
  kAccessLookup = 0x02,
  kAccessModify = 0x04,
  kAccessExtend = 0x08,
  kAccessDelete = 0x10,
  kAccessExecute = 0x20,
};

// Transfer sizes the server advertises and keeps to.
inline constexpr uint32_t kReadMax = 32768;
// Writes are taken up to the read size: clients refuse servers whose write size is below 8192.
inline constexpr uint32_t kWriteMax = 32768;
inline constexpr uint32_t kReadMaxV2 = 8192;
inline constexpr uint32_t kDirPref = 8192;

struct NfsOptions {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool streams = false;     // the export keeps attribute streams
  uint32_t versions = 2;    // bit mask: 1 version 2, 2 version 3, 4 version 4
  bool read_only = true;
};

// The procedures live in nfs_v2.cpp and nfs_v3.cpp, what both use in nfs_common.cpp.
class CRPCProg_NFS : public CRPCProg {
 public:
  CRPCProg_NFS(CPathTable& table, std::shared_ptr<ExportFs> fs, const NfsOptions& options);
  int Process(I_Stream& in, O_Stream& out, const CallData& call) override;

  // Highest and lowest served version (0 when none).
  uint32_t LowestVersion() const;
  uint32_t HighestVersion() const;

 private:
  struct Object {
    uint32_t index = 0;
    std::string rel;  // below the export's root
  };

  // One call as a procedure's handler sees it.
  struct Call {
    I_Stream& in;
    O_Stream& out;
    const CallData& data;
    // A read-only export and a procedure that changes it. Version 3 refuses such a call before
    // its handler runs; version 2 once the handler has read the arguments (Refused2).
    bool refuse = false;
  };
  using Handler = int (CRPCProg_NFS::*)(Call&);
  // A row of a version's procedure table. `changes` is that version's one list of the
  // procedures that change the export: the read-only refusal and the change count read it.
  struct Procedure {
    uint32_t number;
    bool changes;
    Handler handler;
  };
  static const Procedure* FindProcedure(std::span<const Procedure> table, uint32_t number);

  int ProcessV2(I_Stream& in, O_Stream& out, const CallData& call);
  int ProcessV3(I_Stream& in, O_Stream& out, const CallData& call);
  int ProcessV4(I_Stream& in, O_Stream& out, const CallData& call);

  // ---- Objects (nfs_common.cpp)
  // A handle to its object: STALE for an index never issued or a path outside this export.
  uint32_t Resolve(std::span<const uint8_t> handle, size_t size, Object* o) const;
  // A directory's object and a name to the named object; "." is the directory, ".." its
  // parent (the root's parent is the root). allow_dots false refuses both.
  uint32_t ResolveChild(const Object& dir, std::string_view name, bool allow_dots, Object* o,
                        bool v2) const;
  // The table entry of rel (IO when the table is full).
  uint32_t Enter(const std::string& rel, uint32_t* index) const;
  // Attributes of an existing object (and its stat when asked); an errno value when it
  // cannot be read.
  int Attributes(const Object& o, NfsAttr* a, struct stat* stat_out = nullptr) const;
  bool Exists(const Object& o) const;

  // ---- File operations both versions use (nfs_common.cpp)
  uint32_t WriteData(const Object& o, uint64_t offset, std::span<const uint8_t> data, bool sync,
                     size_t* written) const;
  uint32_t CreateFile(const Object& o, int mode_kind, bool truncate) const;
  uint32_t MakeDirectory(const Object& o) const;
  uint32_t Unlink(const Object& o, bool directory) const;
  uint32_t ApplyMode(const Object& o, uint32_t mode) const;
  uint32_t Truncate(const Object& o, uint64_t size) const;
  uint32_t Rename(const Object& from, const Object& to) const;
  uint32_t MakeSymlink(const Object& o, std::string_view target, uint32_t mode) const;
  // The target of the link o, of a.size bytes; false when it cannot be read.
  bool ReadTarget(const Object& o, const NfsAttr& a, std::string* target) const;

  // ---- Version 3 (nfs_v3.cpp)
  // The reply tails: post_op_attr of o; wcc_data with the attributes of after (none for
  // nullptr); status with wcc_data; status with post_op_attr.
  void PostOpAttr(O_Stream& out, const Object& o) const;
  void WccData(O_Stream& out, const Object* after) const;
  void StatusWcc(O_Stream& out, uint32_t s, const Object* after = nullptr) const;
  static void StatusAttr3(O_Stream& out, uint32_t s, const NfsAttr& a);
  // CREATE, MKDIR and SYMLINK: status, the new object's handle and attributes, and the
  // directory's wcc_data.
  void DirOpReply3(O_Stream& out, uint32_t s, const Object& o, const Object& dir) const;
  // The handle's object and its attributes, as a status.
  uint32_t ResolveAttributes(I_Stream& in, Object* o, NfsAttr* a) const;
  // The object a new name names below dir (which must exist).
  uint32_t NewChild3(uint32_t s, const Object& dir, std::string_view name, Object* o) const;
  int Null3(Call& c);
  int Getattr3(Call& c);
  int Setattr3(Call& c);
  int Lookup3(Call& c);
  int Access3(Call& c);
  int Readlink3(Call& c);
  int Read3(Call& c);
  int Write3(Call& c);
  int Create3(Call& c);
  int Mkdir3(Call& c);
  int Symlink3(Call& c);
  int Remove3(Call& c);
  int Rmdir3(Call& c);
  int RemoveEntry3(Call& c, bool directory);
  int Rename3(Call& c);
  int Readdir3(Call& c);
  int Readdirplus3(Call& c);
  int Fsstat3(Call& c);
  int Fsinfo3(Call& c);
  int Pathconf3(Call& c);
  int Commit3(Call& c);

  // ---- Version 3 listings (nfs_v3_readdir.cpp)
  uint32_t Listing3(I_Stream& in, O_Stream& out, bool plus);
  // What one pass of a listing wrote.
  struct Listed {
    bool eof = true;
    bool error = false;  // the directory could not be read on
    uint32_t sent = 0;
    uint64_t last_cookie = 0;
  };
  // The directory open for a listing from cookie (nullptr with errno set when it cannot be).
  std::unique_ptr<OpenDirectories::Dir> OpenListing(const Object& dir, uint64_t cookie,
                                                    const struct stat& dst, size_t chunk) const;
  // Entries from the reader's position while they fit in limit bytes counted from start.
  Listed WriteEntries(const Object& dir, bool plus, size_t limit, size_t start,
                      OpenDirectories::Dir& open, O_Stream& out) const;
  // After a READDIRPLUS reply that did not end the listing: its next reply is prepared once
  // this one has gone out (Prepare), for the client's next call.
  void PrepareNext(const Object& dir, uint32_t count, const std::array<uint8_t, 8>& verifier,
                   uint64_t cookie, bool plus);
  void Prepare(const Object& dir, uint32_t count, const std::array<uint8_t, 8>& verifier,
               uint64_t cookie);

  // ---- Version 2 (nfs_v2.cpp)
  void Fattr2(O_Stream& out, const NfsAttr& a) const;
  // The reply tails: status with the attributes (attrstat), the attributes of o fetched
  // first on success, status with handle and attributes (diropres).
  void Attrstat2(O_Stream& out, uint32_t s, const NfsAttr& a) const;
  void AttrstatOf2(O_Stream& out, uint32_t s, const Object& o) const;
  void Diropres2(O_Stream& out, uint32_t s, const Object& o, const NfsAttr& a) const;
  // Writes ROFS when the call is refused (c.refuse).
  static bool Refused2(Call& c);
  int Null2(Call& c);
  int Getattr2(Call& c);
  int Setattr2(Call& c);
  int Lookup2(Call& c);
  int Readlink2(Call& c);
  int Read2(Call& c);
  int Write2(Call& c);
  int Create2(Call& c);
  int Mkdir2(Call& c);
  int MakeEntry2(Call& c, bool directory);
  int Remove2(Call& c);
  int Rmdir2(Call& c);
  int RemoveEntry2(Call& c, bool directory);
  int Rename2(Call& c);
  int Link2(Call& c);
  int Symlink2(Call& c);
  int Readdir2(Call& c);
  int Statfs2(Call& c);

  CPathTable& table_;
  std::shared_ptr<ExportFs> fs_;
  const NfsOptions options_;
  AttrOptions attr_options_;
  uint64_t write_verifier_;
  mutable std::atomic<bool> table_full_logged_{false};
  OpenDirectories open_dirs_;  // listings in progress
  // Counts procedures that change the export (up before and after each): a reply prepared
  // ahead is used only when no change began or ended since it was begun.
  std::atomic<uint64_t> changes_{0};
};

// errno to an NFS status.
uint32_t status_from_errno(int err);

}  // namespace quilo::nfs
