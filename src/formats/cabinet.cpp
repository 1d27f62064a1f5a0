/*
 * Extracts one named file from a Microsoft cabinet, SZDD or KWAJ archive to a destination path
 * through libmspack, and returns a reason on failure. extract_cabinet_file checks the archive's
 * signature and hands it to the extractor for its format. Each extractor checks the member's name
 * and declared size, then has libmspack write into a temporary file beside the destination. It
 * sets CabSystem::write_limit first, because sys_open copies that limit into every file it opens.
 * TempOutput::commit then checks the size, sets mode and time, and renames the file over the
 * destination; on any failure the destructor unlinks it and the destination stays as it was.
 */
#include "formats/cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

// No member of a driver or boot cabinet comes near this; a header that claims more is refused
// before anything is written.
constexpr uint64_t kMaxMemberSize = 512ull << 20;

// Our file layer for libmspack: plain descriptors, and every write counted against the limit
// the archive's header declared, so a lying header cannot fill the disk.
struct CabFile {
  // Deleting the CabFile closes this descriptor.
  UniqueFd fd;
  bool writing = false;
  uint64_t written = 0;
  // Copied from CabSystem::write_limit when the file opens; a limit set after opening has no
  // effect on it.
  uint64_t limit = 0;
};

struct CabSystem {
  mspack_system base;  // first member: libmspack hands back a pointer to it
  uint64_t write_limit = 0;
  bool over_limit = false;
};

// Valid because every mspack_system given to libmspack here is the base member of a CabSystem set
// up by init_system.
CabSystem* owner(mspack_system* self) { return reinterpret_cast<CabSystem*>(self); }

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    // A distribution tree may hold its cabinets as links.
    case MSPACK_SYS_OPEN_READ: flags |= O_RDONLY; break;
    // Writes only ever go to the temporary file we made beside the destination.
    case MSPACK_SYS_OPEN_WRITE: flags |= O_WRONLY | O_TRUNC | O_NOFOLLOW; break;
    default: return nullptr;
  }
  // Write mode has no O_CREAT, so the output must already exist; here it is the temporary file,
  // which O_TRUNC empties.
  UniqueFd fd(::open(name, flags));
  if (!fd) return nullptr;
  auto* f = new (std::nothrow) CabFile;
  // The nothrow form turns an allocation failure into a null return for libmspack instead of an
  // exception, and the UniqueFd going out of scope closes the descriptor.
  if (!f) return nullptr;
  f->fd = std::move(fd);
  f->writing = mode == MSPACK_SYS_OPEN_WRITE;
  f->limit = owner(self)->write_limit;
  return reinterpret_cast<mspack_file*>(f);
}

void sys_close(mspack_file* file) {
  auto* f = reinterpret_cast<CabFile*>(file);
  delete f;  // closes the file
}

int sys_read(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f || bytes < 0) return -1;
  size_t done = 0;
  // Retries on EINTR and short reads, so the count comes back short only at end of file; libmspack
  // sees -1 for any other error.
  while (done < static_cast<size_t>(bytes)) {
    const ssize_t n = ::read(f->fd.get(), static_cast<char*>(buffer) + done, static_cast<size_t>(bytes) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f || bytes < 0 || !f->writing) return -1;
  // Checked before anything is written, so a chunk that would pass the limit writes nothing. With
  // limit 1000 and 900 written, a 200-byte write fails and the extraction ends with a write error.
  if (f->written + static_cast<uint64_t>(bytes) > f->limit) return -1;  // more than declared
  size_t done = 0;
  while (done < static_cast<size_t>(bytes)) {
    const ssize_t n = ::write(f->fd.get(), static_cast<const char*>(buffer) + done, static_cast<size_t>(bytes) - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as a failure so the loop cannot spin forever.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  f->written += done;
  return static_cast<int>(done);
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f) return -1;
  int whence = SEEK_SET;
  if (mode == MSPACK_SYS_SEEK_CUR) whence = SEEK_CUR;
  else if (mode == MSPACK_SYS_SEEK_END) whence = SEEK_END;
  else if (mode != MSPACK_SYS_SEEK_START) return -1;
  // libmspack wants 0 or -1 from seek, not the new offset; tell below reports the position.
  return ::lseek(f->fd.get(), offset, whence) < 0 ? -1 : 0;
}

off_t sys_tell(mspack_file* file) {
  auto* f = reinterpret_cast<CabFile*>(file);
  return f ? ::lseek(f->fd.get(), 0, SEEK_CUR) : -1;
}

// Messages are dropped; failures reach the caller through return codes and last_error.
void sys_message(mspack_file*, const char*, ...) {}
// Zeroed: libmspack 0.11 frees a KWAJ header's name fields on some failed opens before it
// has set them.
void* sys_alloc(mspack_system*, size_t bytes) { return std::calloc(1, bytes); }
void sys_free(void* p) { std::free(p); }
// libmspack passes the source first, the reverse of memmove's order; memmove also copes with
// overlapping ranges.
void sys_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// Must run before a decompressor is created from s.base, and s must outlive that decompressor.
void init_system(CabSystem& s) {
  s.base.open = sys_open;
  s.base.close = sys_close;
  s.base.read = sys_read;
  s.base.write = sys_write;
  s.base.seek = sys_seek;
  s.base.tell = sys_tell;
  s.base.message = sys_message;
  s.base.alloc = sys_alloc;
  s.base.free = sys_free;
  s.base.copy = sys_copy;
  s.base.null_ptr = nullptr;
}

const char* mspack_error_text(int code) {
  switch (code) {
    case MSPACK_ERR_OK: return "no error";
    case MSPACK_ERR_ARGS: return "bad arguments";
    case MSPACK_ERR_OPEN: return "cannot open the file";
    case MSPACK_ERR_READ: return "read error";
    case MSPACK_ERR_WRITE: return "write error or more data than the header declares";
    case MSPACK_ERR_SEEK: return "seek error";
    case MSPACK_ERR_NOMEMORY: return "out of memory";
    case MSPACK_ERR_SIGNATURE: return "bad signature";
    case MSPACK_ERR_DATAFORMAT: return "bad or corrupt data format";
    case MSPACK_ERR_CHECKSUM: return "checksum error";
    case MSPACK_ERR_CRUNCH: return "compression error";
    case MSPACK_ERR_DECRUNCH: return "decompression error (corrupt data)";
    default: return "unknown error";
  }
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file beside dest_path; removed unless committed.
class TempOutput {
 public:
  explicit TempOutput(const std::string& dest) : dest_(dest) {
    path_ = dest + ".tmp.XXXXXX";
    // mkostemp replaces the XXXXXX in place and creates the file with mode 0600. On failure the
    // path is cleared so the destructor unlinks nothing.
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_) path_.clear();
  }
  ~TempOutput() {
    // Runs for every failure after creation, so a failed extraction leaves no partial file.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  bool ok() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Size check, times, rename over the destination.
  bool commit(uint64_t expected_size, const timespec* mtime, std::string* error) {
    struct stat st {};
    // A 1000-byte declared member that produced 900 bytes fails here, before the destination is
    // touched.
    if (::fstat(fd_.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != expected_size) {
      set_error(error, "the extracted file is shorter than the archive declares");
      return false;
    }
    // Widens the 0600 mode mkostemp gave the file.
    if (::fchmod(fd_.get(), 0644) != 0) {
      set_error(error, strprintf("cannot set the mode of %s: %s", dest_.c_str(), std::strerror(errno)));
      return false;
    }
    if (mtime) {
      const timespec times[2] = {*mtime, *mtime};
      if (::futimens(fd_.get(), times) != 0) {
        set_error(error, strprintf("cannot set the time of %s: %s", dest_.c_str(), std::strerror(errno)));
        return false;
      }
    }
    // The file sits beside the destination, so the rename stays on one filesystem and replaces the
    // destination in one step.
    if (::rename(path_.c_str(), dest_.c_str()) != 0) {
      set_error(error, strprintf("cannot write %s: %s", dest_.c_str(), std::strerror(errno)));
      return false;
    }
    // A cleared path keeps the destructor from unlinking the file that now has the destination's
    // name.
    path_.clear();
    return true;
  }

 private:
  std::string dest_;
  std::string path_;
  UniqueFd fd_;
};

struct CabDeleter {
  void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};
struct SzddDeleter {
  void operator()(msszdd_decompressor* d) const { mspack_destroy_szdd_decompressor(d); }
};
struct KwajDeleter {
  void operator()(mskwaj_decompressor* d) const { mspack_destroy_kwaj_decompressor(d); }
};

bool extract_from_cab(const std::string& archive, std::string_view wanted, const std::string& dest,
                      std::string* error) {
  CabSystem sys{};
  init_system(sys);
  // sys is declared first, so it is destroyed after the decompressor that points into it.
  std::unique_ptr<mscab_decompressor, CabDeleter> d(mspack_create_cab_decompressor(&sys.base));
  if (!d) {
    set_error(error, "cannot create the cabinet reader");
    return false;
  }
  mscabd_cabinet* cab = d->open(d.get(), archive.c_str());
  if (!cab) {
    set_error(error, strprintf("%s is no readable cabinet: %s", archive.c_str(), mspack_error_text(d->last_error(d.get()))));
    return false;
  }
  struct Closer {
    mscab_decompressor* d;
    mscabd_cabinet* c;
    ~Closer() { d->close(d, c); }
  } closer{d.get(), cab};
  const mscabd_file* member = nullptr;
  for (const mscabd_file* f = cab->files; f; f = f->next) {
    // The name compare ignores case, the first match wins, and members without a name are skipped.
    if (f->filename && iequals(f->filename, wanted)) {
      member = f;
      break;
    }
  }
  if (!member) {
    set_error(error, strprintf("%s holds no file %.*s", archive.c_str(), static_cast<int>(wanted.size()), wanted.data()));
    return false;
  }
  // Refused before the temporary file exists, so nothing is written for such a header.
  if (member->length > kMaxMemberSize) {
    set_error(error, strprintf("%s declares %u bytes for %s, more than a cabinet member may have", archive.c_str(),
                               member->length, member->filename));
    return false;
  }
  TempOutput out(dest);
  if (!out.ok()) {
    set_error(error, strprintf("cannot create a file beside %s: %s", dest.c_str(), std::strerror(errno)));
    return false;
  }
  // Set before extract opens the output, since sys_open copies it at that moment.
  sys.write_limit = member->length;
  const int rc = d->extract(d.get(), const_cast<mscabd_file*>(member), out.path().c_str());
  if (rc != MSPACK_ERR_OK) {
    set_error(error, strprintf("cannot extract %s from %s: %s", member->filename, archive.c_str(), mspack_error_text(rc)));
    return false;
  }
  // The cabinet's date and time are the local time of the machine that made it.
  std::tm tm{};
  tm.tm_year = member->date_y - 1900;
  tm.tm_mon = member->date_m - 1;
  tm.tm_mday = member->date_d;
  tm.tm_hour = member->time_h;
  tm.tm_min = member->time_m;
  tm.tm_sec = member->time_s;
  // -1 lets mktime work out daylight saving itself; when mktime fails the file keeps its current
  // time.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  timespec when{t, 0};
  return out.commit(member->length, t == static_cast<time_t>(-1) ? nullptr : &when, error);
}

// SZDD and KWAJ files hold one file; its name is the archive's with the last character of
// the extension restored (or the name KWAJ stores).
bool single_name_matches(const std::string& archive, std::string_view wanted, char missing,
                         const char* stored) {
  // A stored name is the only thing compared. Without one, archive DRIVER.SY_ with missing 'S'
  // matches driver.sys: lengths 10 and 10, "DRIVER.SY" equals "driver.sy" and 'S' equals 's' when
  // case is ignored.
  if (stored && *stored) return iequals(stored, wanted);
  const std::string name = base_name(archive);
  // The empty check keeps the size-1 below from wrapping, and differing lengths fail at once.
  if (name.empty() || wanted.size() != name.size()) return false;
  if (!iequals(std::string_view(name).substr(0, name.size() - 1), wanted.substr(0, wanted.size() - 1)))
    return false;
  // A zero missing character accepts any last character.
  return missing == 0 || iequals(std::string_view(&missing, 1), wanted.substr(wanted.size() - 1));
}

bool extract_from_szdd(const std::string& archive, std::string_view wanted, const std::string& dest,
                       uint64_t archive_size, std::string* error) {
  CabSystem sys{};
  init_system(sys);
  std::unique_ptr<msszdd_decompressor, SzddDeleter> d(mspack_create_szdd_decompressor(&sys.base));
  if (!d) {
    set_error(error, "cannot create the SZDD reader");
    return false;
  }
  msszddd_header* h = d->open(d.get(), archive.c_str());
  if (!h) {
    set_error(error, strprintf("%s is no readable compressed file: %s", archive.c_str(), mspack_error_text(d->last_error(d.get()))));
    return false;
  }
  struct Closer {
    msszdd_decompressor* d;
    msszddd_header* h;
    ~Closer() { d->close(d, h); }
  } closer{d.get(), h};
  // SZDD stores no name, so only the archive's own name is compared.
  if (!single_name_matches(archive, wanted, h->missing_char, nullptr)) {
    set_error(error, strprintf("%s holds no file %.*s", archive.c_str(), static_cast<int>(wanted.size()), wanted.data()));
    return false;
  }
  // LZSS gives at most 18 bytes per 2 input bytes.
  if (h->length < 0 || static_cast<uint64_t>(h->length) > kMaxMemberSize ||
      static_cast<uint64_t>(h->length) > archive_size * 9 + 64) {
    // Reached for a negative length, one above 512 MiB, or one above nine times the archive size
    // plus 64; a 1000-byte archive allows at most 9064 bytes.
    set_error(error, strprintf("%s declares a size its data cannot hold", archive.c_str()));
    return false;
  }
  TempOutput out(dest);
  if (!out.ok()) {
    set_error(error, strprintf("cannot create a file beside %s: %s", dest.c_str(), std::strerror(errno)));
    return false;
  }
  sys.write_limit = static_cast<uint64_t>(h->length);
  const int rc = d->extract(d.get(), h, out.path().c_str());
  if (rc != MSPACK_ERR_OK) {
    set_error(error, strprintf("cannot expand %s: %s", archive.c_str(), mspack_error_text(rc)));
    return false;
  }
  // SZDD carries no date, so the file keeps the time of extraction.
  return out.commit(static_cast<uint64_t>(h->length), nullptr, error);
}

bool extract_from_kwaj(const std::string& archive, std::string_view wanted, const std::string& dest,
                       uint64_t archive_size, std::string* error) {
  CabSystem sys{};
  init_system(sys);
  std::unique_ptr<mskwaj_decompressor, KwajDeleter> d(mspack_create_kwaj_decompressor(&sys.base));
  if (!d) {
    set_error(error, "cannot create the KWAJ reader");
    return false;
  }
  mskwajd_header* h = d->open(d.get(), archive.c_str());
  if (!h) {
    set_error(error, strprintf("%s is no readable compressed file: %s", archive.c_str(), mspack_error_text(d->last_error(d.get()))));
    return false;
  }
  struct Closer {
    mskwaj_decompressor* d;
    mskwajd_header* h;
    ~Closer() { d->close(d, h); }
  } closer{d.get(), h};
  if (!single_name_matches(archive, wanted, 0, h->filename)) {
    set_error(error, strprintf("%s holds no file %.*s", archive.c_str(), static_cast<int>(wanted.size()), wanted.data()));
    return false;
  }
  // Without a declared length the output is bounded by what the methods can expand to.
  const bool declared = (h->headers & MSKWAJ_HDR_HASLENGTH) != 0;
  // Without a declared length a 10000-byte archive may expand to at most 640064 bytes, and never
  // beyond 512 MiB.
  const uint64_t limit = declared ? static_cast<uint64_t>(h->length) : std::min(kMaxMemberSize, archive_size * 64 + 64);
  // Testing the signed length first catches a negative value that would have turned huge in the
  // cast.
  if (declared && (h->length < 0 || limit > kMaxMemberSize)) {
    set_error(error, strprintf("%s declares a size its data cannot hold", archive.c_str()));
    return false;
  }
  TempOutput out(dest);
  if (!out.ok()) {
    set_error(error, strprintf("cannot create a file beside %s: %s", dest.c_str(), std::strerror(errno)));
    return false;
  }
  sys.write_limit = limit;
  const int rc = d->extract(d.get(), h, out.path().c_str());
  if (rc != MSPACK_ERR_OK) {
    set_error(error, strprintf("cannot expand %s: %s", archive.c_str(), mspack_error_text(rc)));
    return false;
  }
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) {
    set_error(error, strprintf("cannot expand %s: %s", archive.c_str(), std::strerror(errno)));
    return false;
  }
  // Without a declared length the expected size is whatever was written, so the size check in
  // commit only has force when a length was declared.
  return out.commit(declared ? limit : static_cast<uint64_t>(st.st_size), nullptr, error);
}

}  // namespace

// Opens the archive only to refuse non-regular files and read the signature; the extractors reopen
// it by path through sys_open.
bool extract_cabinet_file(const std::string& archive_path, std::string_view wanted, const std::string& dest_path,
                          std::string* error) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    set_error(error, strprintf("cannot open %s: %s", archive_path.c_str(), std::strerror(errno)));
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    set_error(error, strprintf("%s is not a regular file", archive_path.c_str()));
    return false;
  }
  unsigned char magic[8] = {};
  // pread at offset 0 may return fewer than 8 bytes, or -1, which the checks below handle.
  const ssize_t n = ::pread(fd.get(), magic, sizeof magic, 0);
  fd.reset();
  if (n < 4) {
    set_error(error, strprintf("%s is too short to be a cabinet", archive_path.c_str()));
    return false;
  }
  // The archive's size bounds what the SZDD and KWAJ headers may declare.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A cabinet is known by 4 bytes alone; the other two formats need all 8 bytes read.
  if (std::memcmp(magic, "MSCF", 4) == 0) return extract_from_cab(archive_path, wanted, dest_path, error);
  // The whole 8-byte signatures of compress.exe's formats.
  if (n == 8 && std::memcmp(magic, "SZDD\x88\xF0\x27\x33", 8) == 0)
    return extract_from_szdd(archive_path, wanted, dest_path, size, error);
  if (n == 8 && std::memcmp(magic, "KWAJ\x88\xF0\x27\xD1", 8) == 0)
    return extract_from_kwaj(archive_path, wanted, dest_path, size, error);
  set_error(error, strprintf("%s is neither a cabinet nor a compressed file", archive_path.c_str()));
  return false;
}

}  // namespace quilo
