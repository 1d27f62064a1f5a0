// The NFS program (100003): version 2 (RFC 1094) and version 3 (RFC 1813) procedures over the
// export, and a minimal version 4 (only NULL and an empty COMPOUND).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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

  int ProcessV2(I_Stream& in, O_Stream& out, const CallData& call);
  int ProcessV3(I_Stream& in, O_Stream& out, const CallData& call);
  int ProcessV4(I_Stream& in, O_Stream& out, const CallData& call);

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

  // Version 3 pieces.
  void PostOpAttr(O_Stream& out, const Object& o) const;
  void PostOpAttrPath(O_Stream& out, const std::string& rel) const;
  uint32_t Readdir3(I_Stream& in, O_Stream& out, bool plus);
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
  // Version 2 pieces.
  void Fattr2(O_Stream& out, const NfsAttr& a) const;
  uint32_t Readdir2(I_Stream& in, O_Stream& out);

  uint32_t WriteData(const Object& o, uint64_t offset, std::span<const uint8_t> data, bool sync,
                     size_t* written) const;
  uint32_t CreateFile(const Object& o, int mode_kind, bool truncate) const;
  uint32_t ApplyMode(const Object& o, uint32_t mode) const;
  uint32_t Truncate(const Object& o, uint64_t size) const;
  uint32_t Rename(const Object& from, const Object& to) const;
  uint32_t MakeSymlink(const Object& o, std::string_view target, uint32_t mode) const;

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
