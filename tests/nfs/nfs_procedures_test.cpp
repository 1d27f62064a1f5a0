// MOUNT and NFS procedures over a temporary export, driven through the dispatcher with calls
// built as clients build them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nfs/mount.h"
#include "nfs/nfs_program.h"
#include "nfs/rpc.h"
#include "nfs_test_util.h"
#include "platform/attribute_stream.h"
#include "platform/host.h"

namespace quilo::nfs {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Args;
using test::call_bytes;
using test::run_call;

// The ofstream is a temporary, so it is closed and flushed when the statement ends; the file is
// complete before the next line runs. An existing file is truncated and rewritten.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh temporary base directory holding the export and, beside it, secret.txt,
// which the escape tests try and fail to reach. SetUp ends by calling Start, and tests call Start
// again to rebuild the programs with other options.
class NfsProcedures : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer; base_ is
    // taken only after it succeeds.
    std::string pattern = temp_directory() + "/quilo-nfs-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ + "/export";
    std::filesystem::create_directories(root_ + "/dir");
    write_file(root_ + "/a.txt", "hello");
    write_file(root_ + "/README", "upper");
    write_file(base_ + "/secret.txt", "beside the export");
    Start(false);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when removal fails or the directory is
    // already gone.
    std::filesystem::remove_all(base_, ec);
  }
  // Replaces the export, both programs and the dispatch table, while table_ is kept, so handles
  // issued before a restart still index the same path table. As the version tests show, versions 3
  // answers NFS versions 2 and 3, and 4 answers only version 4.
  void Start(bool read_only, uint32_t versions = 3) {
    fs_ = std::make_shared<ExportFs>(root_);
    NfsOptions o;
    o.uid = 1000;
    o.gid = 100;
    o.read_only = read_only;
    o.versions = versions;
    // Attribute streams are on only where the temporary directory's file system supports them;
    // streams_ records that so tests needing them can skip.
    o.streams = attribute_streams_supported(root_);
    streams_ = o.streams;
    nfs_ = std::make_unique<CRPCProg_NFS>(table_, fs_, o);
    mount_ = std::make_unique<CRPCProg_Mount>(table_);
    mount_->AddExport(fs_, "/export");
    // The dispatch table is rebuilt from scratch so it holds only the program objects just
    // created.
    programs_ = ProgramTable();
    programs_.add(nfs_.get());
    programs_.add(mount_.get());
  }

  // Each call takes a new xid by pre-increment, so the first call sends 1. The whole reply comes
  // back, so a caller can check accept_stat as well as the results.
  test::Reply Nfs(uint32_t vers, uint32_t proc, const Args& a) {
    return run_call(programs_, call_bytes(++xid_, kProgNfs, vers, proc, a));
  }
  // MOUNT procedure 1: a status word, then the handle. Version 3 carries it as an opaque of at
  // most 64 bytes and version 1 as 32 fixed bytes; any nonzero status yields an empty vector.
  Bytes Mount(const std::string& path, uint32_t vers = 3) {
    auto r = run_call(programs_, call_bytes(++xid_, kProgMount, vers, 1, Args().string(path)));
    auto in = r.results_stream();
    if (in.u32() != 0) return {};
    auto h = vers == 3 ? in.opaque(64) : in.fixed(32);
    return Bytes(h.begin(), h.end());
  }
  // LOOKUP (version 3): status and handle.
  std::pair<uint32_t, Bytes> Lookup(const Bytes& dir, const std::string& name) {
    auto r = Nfs(3, 3, Args().opaque(dir).string(name));
    // An NFS error such as NOENT travels inside the results, so even a failed LOOKUP must be
    // accepted at the RPC level.
    EXPECT_EQ(r.accept_stat, kSuccess);
    auto in = r.results_stream();
    const uint32_t s = in.u32();
    if (s != 0) return {s, {}};
    auto h = in.opaque(64);
    return {s, Bytes(h.begin(), h.end())};
  }
  uint32_t GetattrStatus(const Bytes& h) { return Nfs(3, 1, Args().opaque(h)).results_stream().u32(); }
  struct Attr {
    uint32_t status = 0, type = 0, mode = 0;
    uint64_t size = 0, fileid = 0;
  };
  // Reads fattr3 in wire order: type and mode, then nlink, uid and gid skipped, size, then used,
  // rdev and fsid skipped (8 bytes each), then fileid. The three times are not read. On an error
  // status every other field stays 0.
  Attr Getattr(const Bytes& h) {
    auto in = Nfs(3, 1, Args().opaque(h)).results_stream();
    Attr a;
    a.status = in.u32();
    if (a.status) return a;
    a.type = in.u32(), a.mode = in.u32();
    in.u32(), in.u32(), in.u32();
    a.size = in.u64();
    in.u64(), in.u64(), in.u64();
    a.fileid = in.u64();
    return a;
  }
  // One READDIRPLUS entry as the reply carries it.
  struct PlusEntry {
    std::string name;
    uint64_t cookie = 0;
    bool has_attr = false, has_handle = false;
    Attr attr;
    Bytes handle;
  };
  // One READDIRPLUS call from cookie: its entries and eof; the verifier is taken for the next.
  void ReaddirplusPage(const Bytes& dir, uint64_t cookie, Bytes* verifier, uint32_t maxcount,
                       std::vector<PlusEntry>* entries, bool* eof) {
    // READDIRPLUS arguments: directory handle, cookie, 8-byte verifier, dircount and maxcount,
    // both set to the same value.
    auto in = Nfs(3, 17, Args().opaque(dir).u64(cookie).fixed(*verifier).u32(maxcount).u32(maxcount))
                  .results_stream();
    // An ASSERT here returns only from this helper; a caller that must stop on it wraps the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(in.u32(), 0u);
    ASSERT_TRUE(in.boolean());
    // The directory's attributes are present; 84 bytes is one fattr3: five 4-byte words, five
    // 8-byte words and three 8-byte times.
    in.skip(84);
    auto v = in.fixed(8);
    // The verifier is written back so the next page's call sends what this reply returned.
    verifier->assign(v.begin(), v.end());
    entries->clear();
    // Each entry is preceded by a true flag; a false flag ends the list, and the eof flag follows
    // it.
    while (in.boolean()) {
      PlusEntry e;
      // The entry's own fileid is skipped; the one inside its attributes is kept.
      in.u64();
      e.name = std::string(in.string(255));
      e.cookie = in.u64();
      e.has_attr = in.boolean();
      if (e.has_attr) {
        e.attr.type = in.u32(), e.attr.mode = in.u32();
        in.u32(), in.u32(), in.u32();
        e.attr.size = in.u64();
        in.u64(), in.u64(), in.u64();
        e.attr.fileid = in.u64();
        // Skips atime, mtime and ctime, 8 bytes each, which close the fattr3.
        in.skip(24);
      }
      e.has_handle = in.boolean();
      if (e.has_handle) {
        auto h = in.opaque(64);
        e.handle.assign(h.begin(), h.end());
      }
      entries->push_back(std::move(e));
    }
    *eof = in.boolean();
  }
  static Args Sattr3(std::optional<uint32_t> mode = {}) {
    Args a;
    if (mode) a.u32(1).u32(*mode);
    else a.u32(0);
    return a.u32(0).u32(0).u32(0).u32(0).u32(0);
  }

  std::string base_, root_;
  // Both programs share this table. Members are destroyed in reverse order, so it outlives the
  // programs and the dispatch table declared after it.
  CPathTable table_;
  std::shared_ptr<ExportFs> fs_;
  std::unique_ptr<CRPCProg_NFS> nfs_;
  std::unique_ptr<CRPCProg_Mount> mount_;
  ProgramTable programs_;
  uint32_t xid_ = 0;
  bool streams_ = false;
};

TEST_F(NfsProcedures, MountGivesTheRootHandleOnlyForTheExport) {
  const Bytes root = Mount("/export");
  ASSERT_EQ(root.size(), 64u);
  // A trailing slash names the same export and yields the identical handle.
  EXPECT_EQ(Mount("/export/"), root);
  // A version 1 handle is exactly the first 32 bytes of the version 3 handle.
  EXPECT_EQ(Mount("/export", 1), Bytes(root.begin(), root.begin() + 32));
  EXPECT_EQ(Getattr(root).type, uint32_t(kTypeDirectory));
  EXPECT_TRUE(Mount("/other").empty());
  // "/exportx" only begins with the export's name and must not match it.
  EXPECT_TRUE(Mount("/exportx").empty());
  EXPECT_TRUE(Mount("/export/../").empty());
  EXPECT_TRUE(Mount("/export/a.txt").empty());  // below the export, but not a directory
  EXPECT_FALSE(Mount("/export/dir").empty());
  // The export list.
  auto in = run_call(programs_, call_bytes(1, kProgMount, 3, 5)).results_stream();
  EXPECT_TRUE(in.boolean());
  EXPECT_EQ(in.string(100), "/export");
  // The group list of "/export" is empty.
  EXPECT_FALSE(in.boolean());
  // No second export follows.
  EXPECT_FALSE(in.boolean());
}

TEST_F(NfsProcedures, HandlesAreValidatedBeforeUse) {
  const Bytes root = Mount("/export");
  const auto [s, file] = Lookup(root, "a.txt");
  ASSERT_EQ(s, 0u);
  // A handle issued for a path of another export (same table, another root).
  const auto other = table_.Lookup(base_ + "/elsewhere");
  ASSERT_TRUE(other);
  Bytes foreign(64, 0);
  foreign[0] = uint8_t(*other);
  Bytes never(64, 0);
  never[0] = 0xF0, never[1] = 0xFF;
  Bytes dirty = file;
  // Byte 40 lies past the index, in the part a valid handle keeps at zero.
  dirty[40] = 1;
  struct Case {
    const char* name;
    Bytes handle;
    uint32_t status;
  };
  const Case cases[] = {
      {"valid", file, 0},
      {"index never issued", never, kNfsErrStale},
      {"issued for another export", foreign, kNfsErrStale},
      {"bytes after the index not 0", dirty, kNfsErrStale},
      {"32 bytes on version 3", Bytes(file.begin(), file.begin() + 32), kNfsErrStale},
      {"empty", {}, kNfsErrStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetattrStatus(c.handle), c.status);
  }
  // A handle longer than 64 bytes is not an argument at all.
  EXPECT_EQ(Nfs(3, 1, Args().opaque(Bytes(65, 0))).accept_stat, kGarbageArgs);
  // A path that went away answers NOENT, not STALE.
  std::filesystem::remove(root_ + "/a.txt");
  // The handle's index is still in the table, but its path no longer exists, so the answer is
  // NOENT and not STALE.
  EXPECT_EQ(GetattrStatus(file), kNfsErrNoEnt);
}

TEST_F(NfsProcedures, LookupStaysInsideTheExport) {
  const Bytes root = Mount("/export");
  // ".." at the root is the root; the file beside the export cannot be reached.
  auto [s, up] = Lookup(root, "..");
  ASSERT_EQ(s, 0u);
  EXPECT_EQ(up, root);
  EXPECT_EQ(Lookup(up, "secret.txt").first, kNfsErrNoEnt);
  // A symbolic link inside the export pointing out of it resolves below the root.
  ASSERT_EQ(symlink("../secret.txt", (root_ + "/escape").c_str()), 0);
  ASSERT_EQ(symlink("/secret.txt", (root_ + "/escape_abs").c_str()), 0);
  // Neither a relative nor an absolute link target may resolve to the secret.txt beside the
  // export.
  EXPECT_EQ(Lookup(root, "escape").first, kNfsErrNoEnt);
  EXPECT_EQ(Lookup(root, "escape_abs").first, kNfsErrNoEnt);
  struct Case {
    const char* name;
    std::string text;
    uint32_t status;
  };
  // The NUL case spells out its length of 7 so the string keeps its embedded NUL; 256 characters
  // is one more than the 255 that a name may have; and lookup respects letter case, so "readme"
  // does not find README.
  const Case cases[] = {
      {"slash", "dir/../../secret.txt", kNfsErrInval},
      {"NUL", std::string("a.txt\0x", 7), kNfsErrInval},
      {"empty", "", kNfsErrInval},
      {"too long", std::string(256, 'x'), kNfsErrNameTooLong},
      {"other letter case", "readme", kNfsErrNoEnt},
      {"exact name", "README", 0},
      {"dot", ".", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup(root, c.text).first, c.status);
  }
  // ".." of a subdirectory is the root.
  const Bytes dir = Lookup(root, "dir").second;
  EXPECT_EQ(Lookup(dir, "..").second, root);
}

TEST_F(NfsProcedures, ReadOnlyExportRefusesEveryChange) {
  // Start(true) rebuilds both programs over the same files with a read-only export.
  Start(true);
  const Bytes root = Mount("/export");
  const Bytes file = Lookup(root, "a.txt").second;
  struct Case {
    const char* name;
    uint32_t proc;
    Args args;
  };
  // The trailing zero words are sattr3 with nothing set (mode, uid, gid, size, atime, mtime), plus
  // the guard flag for SETATTR or the create mode (UNCHECKED) for CREATE. WRITE sends offset 0,
  // count 1, stable 2 and the data "x".
  const Case cases[] = {
      {"SETATTR", 2, Args().opaque(file).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)},
      {"WRITE", 7, Args().opaque(file).u64(0).u32(1).u32(2).string("x")},
      {"CREATE", 8, Args().opaque(root).string("new").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)},
      {"MKDIR", 9, Args().opaque(root).string("d2").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)},
      {"REMOVE", 12, Args().opaque(root).string("a.txt")},
      {"RMDIR", 13, Args().opaque(root).string("dir")},
      {"RENAME", 14, Args().opaque(root).string("a.txt").opaque(root).string("b.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Nfs(3, c.proc, c.args).results_stream().u32(), kNfsErrRofs);
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
  // ACCESS drops MODIFY, EXTEND and DELETE.
  auto in = Nfs(3, 4, Args().opaque(file).u32(0x3F)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  ASSERT_TRUE(in.boolean());
  in.skip(84);
  // 0x1C is MODIFY, EXTEND and DELETE, so 0x3F & ~0x1C leaves 0x23.
  EXPECT_EQ(in.u32(), 0x3Fu & ~0x1Cu);
  // Version 2 too.
  EXPECT_EQ(Nfs(2, 9, Args().fixed(Bytes(root.begin(), root.begin() + 32)).string("n")
                          .u32(0x1A4).u32(~0u).u32(~0u).u32(~0u).u32(~0u).u32(~0u).u32(~0u).u32(~0u))
                .results_stream()
                .u32(),
            kNfsErrRofs);
  // Every version 2 change, each answered ROFS once its arguments are read.
  const Bytes root2(root.begin(), root.begin() + 32), file2(file.begin(), file.begin() + 32);
  // Appends a version 2 sattr: mode 0x1A4 (octal 0644), then uid, gid, size and both times. All
  // fields are ~0 except size, which is 0, so applying it would truncate the file, not leave it
  // unchanged.
  auto sattr2 = [](Args a) { return a.u32(0x1A4).u32(~0u).u32(~0u).u32(0).u32(~0u).u32(~0u).u32(~0u).u32(~0u); };
  const Case cases2[] = {
      {"SETATTR", 2, sattr2(Args().fixed(file2))},
      {"WRITE", 8, Args().fixed(file2).u32(0).u32(0).u32(1).string("x")},
      {"CREATE", 9, sattr2(Args().fixed(root2).string("new"))},
      {"REMOVE", 10, Args().fixed(root2).string("a.txt")},
      {"RENAME", 11, Args().fixed(root2).string("a.txt").fixed(root2).string("b.txt")},
      {"LINK", 12, Args().fixed(file2).fixed(root2).string("b.txt")},
      {"SYMLINK", 13, sattr2(Args().fixed(root2).string("new").string("a.txt"))},
      {"MKDIR", 14, sattr2(Args().fixed(root2).string("new"))},
      {"RMDIR", 15, Args().fixed(root2).string("dir")},
  };
  // Each version 2 call carries complete arguments, so the ROFS reply is reached after they decode
  // rather than through a decoding failure.
  for (const auto& c : cases2) {
    SCOPED_TRACE(std::string("version 2 ") + c.name);
    EXPECT_EQ(Nfs(2, c.proc, c.args).results_stream().u32(), kNfsErrRofs);
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a.txt"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/dir"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.txt"));
}

TEST_F(NfsProcedures, WriteReadCreateRenameRemove) {
  const Bytes root = Mount("/export");
  // CREATE (unchecked) and WRITE.
  auto r = Nfs(3, 8, Args().opaque(root).string("new.bin").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0));
  // The CREATE reply holds the status, then a flag saying a handle follows, then the handle.
  auto in = r.results_stream();
  ASSERT_EQ(in.u32(), 0u);
  ASSERT_TRUE(in.boolean());
  const auto h = in.opaque(64);
  const Bytes file(h.begin(), h.end());
  const std::string data = "0123456789abcdef0";
  in = Nfs(3, 7, Args().opaque(file).u64(3).u32(uint32_t(data.size())).u32(0).string(data)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  // READ back from offset 1: 3 zero bytes were never written, then the data.
  in = Nfs(3, 6, Args().opaque(file).u64(1).u32(100)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  // Only the attributes flag is read and the next word is taken as the count, so the reply is
  // expected to carry no attributes.
  in.boolean();
  EXPECT_EQ(in.u32(), 19u);
  EXPECT_TRUE(in.boolean());
  auto got = in.opaque(100);
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string("\0\0", 2) + data);
  // A read that stops short of the end is not eof.
  in = Nfs(3, 6, Args().opaque(file).u64(0).u32(4)).results_stream();
  // Status, attributes flag and count are skipped to reach eof; 4 bytes from offset 0 stop well
  // before byte 20.
  in.u32(), in.boolean(), in.u32();
  EXPECT_FALSE(in.boolean());
  // GUARDED create of an existing file: EXIST, and the data stays.
  in = Nfs(3, 8, Args().opaque(root).string("new.bin").u32(1).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)).results_stream();
  EXPECT_EQ(in.u32(), kNfsErrExist);
  EXPECT_EQ(Getattr(file).size, 20u);
  // RENAME keeps the handle valid.
  in = Nfs(3, 14, Args().opaque(root).string("new.bin").opaque(Lookup(root, "dir").second).string("moved.bin")).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  EXPECT_EQ(Getattr(file).size, 20u);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/dir/moved.bin"));
  // Names that would leave the directory are refused.
  in = Nfs(3, 14, Args().opaque(root).string("a.txt").opaque(root).string("../out.txt")).results_stream();
  EXPECT_EQ(in.u32(), kNfsErrInval);
  in = Nfs(3, 12, Args().opaque(root).string("..")).results_stream();
  EXPECT_EQ(in.u32(), kNfsErrInval);
  // REMOVE, then the old handle answers NOENT.
  in = Nfs(3, 12, Args().opaque(Lookup(root, "dir").second).string("moved.bin")).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  EXPECT_EQ(GetattrStatus(file), kNfsErrNoEnt);
  // SETATTR size truncates.
  const Bytes a = Lookup(root, "a.txt").second;
  in = Nfs(3, 2, Args().opaque(a).u32(0).u32(0).u32(0).u32(1).u64(2).u32(0).u32(0).u32(0)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  EXPECT_EQ(std::filesystem::file_size(root_ + "/a.txt"), 2u);
}

TEST_F(NfsProcedures, ModesAndSymbolicLinksLiveInTheAttributeStream) {
  if (!streams_) GTEST_SKIP() << "the temporary directory keeps no user extended attributes";
  const Bytes root = Mount("/export");
  const Bytes file = Lookup(root, "a.txt").second;
  // Without a stream: read and write bits from the owner's bits.
  EXPECT_EQ(Getattr(file).mode, 0666u);
  auto in = Nfs(3, 2, Args().opaque(file).u32(1).u32(0755).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  EXPECT_EQ(Getattr(file).mode, 0755u);
  // The mode set through SETATTR is stored in the file's attribute stream, not in its real
  // permission bits.
  EXPECT_EQ(read_attribute_stream(root_ + "/a.txt"), uint16_t(0755));
  // SYMLINK with a relative target, READLINK returns it, GETATTR says link.
  in = Nfs(3, 10, Args().opaque(root).string("link").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).string("dir/../a.txt")).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  const Bytes link = Lookup(root, "link").second;
  EXPECT_EQ(Getattr(link).type, uint32_t(kTypeLink));
  in = Nfs(3, 5, Args().opaque(link)).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  // READLINK may carry the link's attributes before the path; they are skipped when present.
  if (in.boolean()) in.skip(84);
  EXPECT_EQ(in.string(1024), "dir/../a.txt");
  // READLINK of a plain file.
  EXPECT_EQ(Nfs(3, 5, Args().opaque(file)).results_stream().u32(), kNfsErrInval);
}

TEST(NfsAttributes, MappingFromStatAndStream) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uint16_t> stream;
    bool streams;
    uint32_t type;
    uint32_t perms;
  };
  // Only owner bits count: 0044 reports 0, and 0444 keeps its read bits. Directories report 0777.
  // A stream value replaces the bits wholly, setuid included, and its 0x8000 bit turns a regular
  // file into a link. With streams off, the stream value is ignored.
  const Case cases[] = {
      {"file rw, no stream", S_IFREG | 0600, {}, true, kTypeRegular, 0666},
      {"file read-only", S_IFREG | 0444, {}, true, kTypeRegular, 0444},
      {"file no owner bits", S_IFREG | 0044, {}, true, kTypeRegular, 0},
      {"directory", S_IFDIR | 0700, {}, true, kTypeDirectory, 0777},
      {"stream bits", S_IFREG | 0600, uint16_t(04755), true, kTypeRegular, 04755},
      {"stream link", S_IFREG | 0600, uint16_t(0x8000 | 0777), true, kTypeLink, 0777},
      {"stream ignored when streams are off", S_IFREG | 0600, uint16_t(0x8000 | 0700), false, kTypeRegular, 0666},
      {"character device", S_IFCHR | 0600, {}, true, kTypeCharacter, 0666},
      {"fifo", S_IFIFO | 0600, {}, true, kTypeFifo, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st{};
    st.st_mode = c.mode;
    st.st_size = 12345;
    st.st_nlink = 3;
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 999;
    AttrOptions o;
    o.uid = 7;
    o.gid = 8;
    o.streams = c.streams;
    // The fileid comes from the third argument, 42; st_ino is left at zero and is not used.
    const NfsAttr a = map_attributes(st, c.stream, 42, o);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.mode, c.perms);
    EXPECT_EQ(a.uid, 7u);
    EXPECT_EQ(a.gid, 8u);
    EXPECT_EQ(a.nlink, 3u);
    EXPECT_EQ(a.size, 12345u);
    EXPECT_EQ(a.fileid, 42u);
    // The nanoseconds of mtime (999) are dropped; only the seconds are compared.
    EXPECT_EQ(a.mtime, 1700000000u);
  }
}

TEST_F(NfsProcedures, LargeFileSizeInBothVersions) {
  const int fd = open((root_ + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 5 << 30 is 5368709120 bytes, past the 4294967295 that a 32-bit version 2 size can hold;
  // ftruncate leaves the file sparse.
  ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0);  // sparse 5 GiB
  close(fd);
  Start(false, 3);  // versions 2 and 3
  const Bytes root = Mount("/export");
  const Bytes big = Lookup(root, "big").second;
  EXPECT_EQ(Getattr(big).size, uint64_t(5) << 30);
  // Version 2 fattr order: type, mode, nlink, uid, gid, size, blocksize, rdev, blocks; the middle
  // fields are skipped.
  auto in = Nfs(2, 1, Args().fixed(Bytes(big.begin(), big.begin() + 32))).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  EXPECT_EQ(in.u32(), 1u);                     // regular
  EXPECT_EQ(in.u32(), 0100666u);               // mode with the type bits
  in.u32(), in.u32(), in.u32();
  // The 64-bit size is clamped to the largest 32-bit value.
  EXPECT_EQ(in.u32(), 0xFFFFFFFFu);            // size
  EXPECT_EQ(in.u32(), 8192u);                  // blocksize
  in.u32();
  EXPECT_EQ(in.u32(), 0u);                     // blocks
}

TEST_F(NfsProcedures, VersionsAndProceduresOutsideTheTables) {
  Start(false, 3);
  const Bytes root = Mount("/export");
  auto r = Nfs(4, 0, Args());
  // Version 4 is outside the range this build answers, so the reply names the lowest and highest
  // versions it does serve: 2 and 3.
  EXPECT_EQ(r.accept_stat, kProgMismatch);
  auto in = r.results_stream();
  EXPECT_EQ(in.u32(), 2u);
  EXPECT_EQ(in.u32(), 3u);
  // 22 is past the last version 3 procedure, 21.
  EXPECT_EQ(Nfs(3, 22, Args()).accept_stat, kProcUnavail);
  EXPECT_EQ(Nfs(3, 11, Args()).accept_stat, kProcUnavail);  // MKNOD
  EXPECT_EQ(Nfs(2, 18, Args()).accept_stat, kProcUnavail);
  // LOOKUP with a handle but no name fails decoding.
  EXPECT_EQ(Nfs(3, 3, Args().opaque(root)).accept_stat, kGarbageArgs);  // name missing
  Start(false, 4);
  in = Nfs(4, 1, Args().string("tag").u32(1).u32(0)).results_stream();
  EXPECT_EQ(in.u32(), 10021u);
  EXPECT_EQ(in.string(10), "tag");
  in = Nfs(4, 1, Args().string("t").u32(0).u32(0)).results_stream();
  EXPECT_EQ(in.u32(), 0u);
  r = Nfs(2, 0, Args());
  in = r.results_stream();
  EXPECT_EQ(r.accept_stat, kProgMismatch);
  // With only version 4 served, a version 2 call reports the range 4 to 4.
  EXPECT_EQ(in.u32(), 4u);
  EXPECT_EQ(in.u32(), 4u);
}

// READDIR and READDIRPLUS walk a directory that changes between the calls: every entry present
// through the whole walk is listed exactly once.
TEST_F(NfsProcedures, ReaddirCookieWalkOverAChangingDirectory) {
  std::filesystem::create_directories(root_ + "/many");
  for (int i = 0; i < 300; ++i) write_file(root_ + "/many/f" + std::to_string(i), "x");
  const Bytes root = Mount("/export");
  const Bytes dir = Lookup(root, "many").second;
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "READDIRPLUS" : "READDIR");
    std::multiset<std::string> seen;
    uint64_t cookie = 0;
    Bytes verifier(8, 0);
    bool eof = false;
    int calls = 0, step = 0;
    // The call limit stops the loop if eof never comes.
    while (!eof && calls < 400) {
      ++calls;
      Args a;
      // The 1024 is READDIR's byte count, or READDIRPLUS's dircount, which is followed there by a
      // maxcount of 4096.
      a.opaque(dir).u64(cookie).fixed(verifier).u32(1024);
      if (plus) a.u32(4096);
      auto in = Nfs(3, plus ? 17 : 16, a).results_stream();
      ASSERT_EQ(in.u32(), 0u);
      ASSERT_TRUE(in.boolean());
      in.skip(84);
      auto v = in.fixed(8);
      verifier.assign(v.begin(), v.end());
      int entries = 0;
      while (in.boolean()) {
        in.u64();
        seen.insert(std::string(in.string(255)));
        cookie = in.u64();
        if (plus) {
          if (in.boolean()) in.skip(84);
          if (in.boolean()) in.opaque(64);
        }
        ++entries;
      }
      eof = in.boolean();
      // What the client takes bounds the reply: 4096 bytes hold about 20 entries with their
      // attributes and handles.
      if (plus) {
        // An entry costs at least 188 bytes: flag, fileid, name length, padded name, cookie,
        // attributes flag, 84 bytes of attributes, handle flag, handle length and 64-byte handle.
        // 4096 / 184 is 22 in integer division, so the bound holds with room.
        EXPECT_LE(entries, 4096 / 184);
      }
      // A page with no entries would leave the cookie unchanged, and the walk would repeat
      // forever.
      ASSERT_GT(entries, 0);
      // Between calls: remove one file seen already and one not yet, add a new one.
      ++step;
      // Removing a file already gone in the earlier pass returns false without throwing. In the
      // second pass, the "p" suffix makes each addition a new file rather than a rewrite of the
      // first pass's.
      std::filesystem::remove(root_ + "/many/f" + std::to_string(step));
      std::filesystem::remove(root_ + "/many/f" + std::to_string(299 - step));
      write_file(root_ + "/many/new" + std::to_string(step) + (plus ? "p" : ""), "y");
    }
    ASSERT_TRUE(eof);
    EXPECT_GT(calls, 3);
    // Present through the whole walk: f(step+1) .. f(298-step).
    for (int i = step + 1; i < 299 - step; ++i)
      EXPECT_EQ(seen.count("f" + std::to_string(i)), 1u) << "f" << i;
    // Added files may or may not appear, but no name may appear twice.
    for (const auto& name : seen) EXPECT_EQ(seen.count(name), 1u) << name;
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
  }
}

// READDIRPLUS reads entries' attributes through the open directory: what it reports must be
// what GETATTR says of the same handle, for every kind of entry, over several calls and with
// names long enough that one directory read does not fill a reply.
TEST_F(NfsProcedures, ReaddirplusAttributesAreGetattrs) {
  const std::string dir_path = root_ + "/mix";
  std::filesystem::create_directories(dir_path + "/sub");
  write_file(dir_path + "/plain", "plain text");
  write_file(dir_path + "/moded", "12345");
  write_file(dir_path + "/linked", "target");
  ASSERT_EQ(symlink("plain", (dir_path + "/oslink").c_str()), 0);
  if (streams_) {
    ASSERT_TRUE(write_attribute_stream(dir_path + "/moded", 0750));
    ASSERT_TRUE(write_attribute_stream(dir_path + "/linked", uint16_t(kAttributeSymlink | 0777)));
    ASSERT_TRUE(write_attribute_stream(dir_path + "/sub", 0711));
  }
  for (int i = 0; i < 150; ++i)
    write_file(dir_path + "/" + std::string(200, char('a' + i % 26)) + std::to_string(i), "x");
  const Bytes root = Mount("/export");
  const Bytes dir = Lookup(root, "mix").second;
  struct Seen {
    Attr attr;
    Bytes handle;
  };
  std::map<std::string, Seen> seen;
  uint64_t cookie = 0;
  Bytes verifier(8, 0);
  bool eof = false;
  int calls = 0;
  std::vector<PlusEntry> page;
  while (!eof && calls < 50) {
    ++calls;
    ASSERT_NO_FATAL_FAILURE(ReaddirplusPage(dir, cookie, &verifier, 32768, &page, &eof));
    for (auto& pe : page) {
      cookie = pe.cookie;
      ASSERT_TRUE(pe.has_attr) << pe.name;
      ASSERT_TRUE(pe.has_handle) << pe.name;
      Seen e;
      e.attr = pe.attr;
      e.handle = std::move(pe.handle);
      // emplace returns false for a name already listed on an earlier page.
      EXPECT_TRUE(seen.emplace(pe.name, std::move(e)).second) << pe.name;
    }
  }
  ASSERT_TRUE(eof);
  EXPECT_GT(calls, 1);
  // 150 long names, plus ".", "..", sub, plain, moded, linked and oslink: 157.
  ASSERT_EQ(seen.size(), 150u + 7u);  // with ".", "..", sub, plain, moded, linked, oslink
  for (const auto& [name, e] : seen) {
    SCOPED_TRACE(name);
    // "." must carry the directory's own handle and ".." the export root's; all others are
    // compared against LOOKUP.
    const Bytes h = name == "." ? dir : name == ".." ? root : Lookup(dir, name).second;
    EXPECT_EQ(e.handle, h);
    const Attr a = Getattr(h);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(e.attr.type, a.type);
    EXPECT_EQ(e.attr.mode, a.mode);
    EXPECT_EQ(e.attr.size, a.size);
    EXPECT_EQ(e.attr.fileid, a.fileid);
  }
  EXPECT_EQ(seen["plain"].attr.mode, 0666u);
  EXPECT_EQ(seen["sub"].attr.type, uint32_t(kTypeDirectory));
  if (streams_) {
    EXPECT_EQ(seen["moded"].attr.mode, 0750u);
    EXPECT_EQ(seen["linked"].attr.type, uint32_t(kTypeLink));
    EXPECT_EQ(seen["sub"].attr.mode, 0711u);
  }
}

// While the client reads a READDIRPLUS reply, the next one is prepared (the session runs the
// deferred work between calls). It must answer as a fresh call would, and a change made through
// any procedure in between must drop it.
TEST_F(NfsProcedures, PreparedReaddirplusAnswersAsAFreshCallAndAChangeDropsIt) {
  std::filesystem::create_directories(root_ + "/p");
  for (int i = 0; i < 60; ++i) write_file(root_ + "/p/f" + std::to_string(100 + i), "x");
  const Bytes root = Mount("/export");
  const Bytes dir = Lookup(root, "p").second;
  struct Entry {
    uint64_t cookie, fileid;
    uint32_t mode;
    // The defaulted comparison checks cookie, fileid and mode, so two listings are equal only if
    // every page matches in all three.
    bool operator==(const Entry&) const = default;
  };
  using Page = std::map<std::string, Entry>;
  // One listing, page by page (maxcount 2048: about ten entries each); prepare says whether
  // the deferred work runs between calls; between(n) runs before call n.
  auto listing = [&](bool prepare, const std::function<void(int)>& between) {
    std::vector<Page> pages;
    uint64_t cookie = 0;
    Bytes verifier(8, 0);
    bool eof = false;
    std::vector<PlusEntry> entries;
    for (int n = 0; !eof && n < 40; ++n) {
      if (between) between(n);
      ReaddirplusPage(dir, cookie, &verifier, 2048, &entries, &eof);
      Page page;
      for (const auto& pe : entries) {
        cookie = pe.cookie;
        EXPECT_TRUE(pe.has_attr) << pe.name;
        EXPECT_TRUE(pe.has_handle) << pe.name;
        page.emplace(pe.name, Entry{pe.cookie, pe.attr.fileid, pe.attr.mode});
      }
      pages.push_back(std::move(page));
      // Runs the work the session defers until after a reply is sent, which prepares the next page
      // before the next call arrives.
      if (prepare) run_after_reply();
    }
    EXPECT_TRUE(eof);
    return pages;
  };
  const auto fresh = listing(false, nullptr);
  ASSERT_GT(fresh.size(), 3u);
  EXPECT_EQ(listing(true, nullptr), fresh);
  // A file of page 3 gets a new mode through SETATTR while page 3 waits prepared.
  const std::string name = fresh[2].begin()->first;
  const uint32_t old_mode = fresh[2].begin()->second.mode;
  // Toggling between 0600 and 0644 makes the new mode differ from the old one in either case.
  const uint32_t new_mode = old_mode == 0600u ? 0644u : 0600u;
  const Bytes h = Lookup(dir, name).second;
  const auto changed = listing(true, [&](int n) {
    // Before the third call: the deferred work after the second page has prepared the third, and
    // this SETATTR must discard it.
    if (n == 2) {
      EXPECT_EQ(Nfs(3, 2, Args().opaque(h).u32(1).u32(new_mode).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0))
                    .results_stream()
                    .u32(),
                0u);
    }
  });
  ASSERT_EQ(changed.size(), fresh.size());
  EXPECT_EQ(Getattr(h).mode, new_mode);
  // The third page reports the new mode, so the reply was built after the change rather than taken
  // from the prepared one.
  EXPECT_EQ(changed[2].at(name).mode, new_mode);
}

TEST_F(NfsProcedures, Readdir2ListsEverythingWithPositionCookies) {
  std::filesystem::create_directories(root_ + "/many");
  for (int i = 0; i < 120; ++i) write_file(root_ + "/many/file-number-" + std::to_string(i), "x");
  Start(false, 1);
  const Bytes root = Mount("/export", 1);
  // Version 2 LOOKUP (procedure 4): the status, then the 32-byte handle; the attributes after it
  // are not read.
  auto in = Nfs(2, 4, Args().fixed(root).string("many")).results_stream();
  ASSERT_EQ(in.u32(), 0u);
  auto h = in.fixed(32);
  const Bytes dir(h.begin(), h.end());
  std::set<std::string> seen;
  uint32_t cookie = 0;
  bool eof = false;
  for (int calls = 0; !eof && calls < 100; ++calls) {
    in = Nfs(2, 16, Args().fixed(dir).u32(cookie).u32(512)).results_stream();
    ASSERT_EQ(in.u32(), 0u);
    while (in.boolean()) {
      in.u32();
      EXPECT_TRUE(seen.insert(std::string(in.string(255))).second);
      cookie = in.u32();
    }
    eof = in.boolean();
  }
  EXPECT_TRUE(eof);
  // 120 files plus "." and "..".
  EXPECT_EQ(seen.size(), 122u);
}

}  // namespace
}  // namespace quilo::nfs

namespace quilo::nfs {
namespace {

TEST(PathTable, RenameKeepsHandlesBelowTheRenamedDirectoryAndTheTableIsBounded) {
  CPathTable t;
  const auto dir = t.Lookup("/r/d");
  const auto file = t.Lookup("/r/d/f");
  const auto other = t.Lookup("/r/dx");
  ASSERT_TRUE(dir && file && other);
  // Renaming a directory moves the paths of every entry below it with it.
  t.Rename("/r/d", "/r/e");
  EXPECT_EQ(t.PathOf(*dir), "/r/e");
  EXPECT_EQ(t.PathOf(*file), "/r/e/f");
  // "/r/dx" shares the characters "/r/d" but not "/r/d/", so it is left alone.
  EXPECT_EQ(t.PathOf(*other), "/r/dx");  // a sibling whose name only starts the same
  EXPECT_EQ(t.Lookup("/r/e/f"), file);
  // After the rename the old path is unknown, so looking it up issues a fresh index.
  EXPECT_NE(t.Lookup("/r/d/f"), file);   // the old name is a new entry now
  // A path one byte longer than kMaxPathLength gets no index.
  EXPECT_FALSE(t.Lookup(std::string(kMaxPathLength + 1, 'p')));

  // Past the bound no path gets a handle; those issued stay valid.
  while (!t.full()) t.Lookup("/r/many/" + std::to_string(t.size()));
  EXPECT_EQ(t.size(), kPathTableLimit);
  EXPECT_FALSE(t.Lookup("/r/one-more"));
  EXPECT_EQ(t.Lookup("/r/e/f"), file);
  // The last lookup ran at size kPathTableLimit - 1 and received that index, so the highest index
  // issued is one below the limit.
  EXPECT_EQ(t.PathOf(kPathTableLimit - 1), "/r/many/" + std::to_string(kPathTableLimit - 1));
  EXPECT_FALSE(t.PathOf(kPathTableLimit));
}

}  // namespace
}  // namespace quilo::nfs
