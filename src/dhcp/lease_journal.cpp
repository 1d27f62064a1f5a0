/*
 * Keeps lease values durable by appending checksummed key/value lines to a journal file and later
 * folding them into a backing store. write only stages pairs in memory. commit appends the staged
 * group, syncs it, and only then merges it into the map that read consults before the backing
 * reader. open replays the file, trims a cut tail and leaves the offset after the last whole line;
 * bytes_ tracks that point so a failed append can be cut back. fold hands the map to the backing
 * save and empties the file.
 */
#include "dhcp/lease_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system_error.h"

namespace quilo::dhcp {
namespace {

// FNV-1a over key, a tab, then value; the tab keeps ("ab","c") and ("a","bc") from hashing the
// same input.
uint32_t fnv1a(const std::string& a, const std::string& b) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
  };
  mix(a);
  h = (h ^ '\t') * 16777619u;
  mix(b);
  return h;
}

// Syncs the directory so a newly created journal's entry survives a crash; a bare name uses the
// current directory, and a path whose only slash is first uses the root.
bool sync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d && ::fsync(d.get()) == 0;
}

// Retries on EINTR and loops over short writes; a write returning zero sets ENOSPC so the caller
// always finds a reason in errno.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string reason(int err) { return system_error_text(err); }

}  // namespace

std::string journal_line(const std::string& key, const std::string& value) {
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", fnv1a(key, value));
  return key + '\t' + value + '\t' + sum + '\n';
}

// Stops at the first line lacking a newline, lacking two tabs, with a checksum field not exactly
// eight characters, with an empty key, or with a wrong checksum. *good moves only past accepted
// lines, so "k\tv\t<sum>\nk2\tv" yields one pair and *good equal to the first line's length plus
// one.
LeaseValues parse_journal(const std::string& bytes, size_t* good) {
  LeaseValues out;
  size_t pos = 0;
  *good = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) break;
    std::string_view line(bytes.data() + pos, end - pos);
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || line.size() - t2 - 1 != 8) break;
    std::string key(line.substr(0, t1)), value(line.substr(t1 + 1, t2 - t1 - 1));
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", fnv1a(key, value));
    if (key.empty() || line.substr(t2 + 1) != sum) break;
    out.emplace_back(std::move(key), std::move(value));
    pos = end + 1;
    *good = pos;
  }
  return out;
}

JournalLeaseStore::JournalLeaseStore(std::string path, Backing backing, size_t fold_bytes)
    : path_(std::move(path)), backing_(std::move(backing)), fold_bytes_(fold_bytes) {}

// State is cleared first so a failed reopen leaves nothing stale. Existence is tested before
// O_CREAT so only a newly created file needs its directory synced; O_NOFOLLOW refuses a symbolic
// link at the path.
bool JournalLeaseStore::open(std::string* error) {
  fd_.reset();
  journal_.clear();
  bytes_ = 0;
  bool existed = ::access(path_.c_str(), F_OK) == 0;
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *error = reason(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = reason(errno);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  size_t good = 0;
  // Later lines for a key overwrite earlier ones, so each key ends with its last journaled value.
  for (auto& [k, v] : parse_journal(bytes, &good)) journal_[k] = std::move(v);
  // A line cut by a crash was never acknowledged: it goes, so that new lines start clean.
  if (good != bytes.size() && (::ftruncate(fd.get(), static_cast<off_t>(good)) != 0 ||
                               ::fsync(fd.get()) != 0)) {
    *error = reason(errno);
    return false;
  }
  // Reading left the offset at the old end of file, so it is moved back to the end of the kept
  // lines.
  if (::lseek(fd.get(), static_cast<off_t>(good), SEEK_SET) < 0) {
    *error = reason(errno);
    return false;
  }
  if (!existed && !sync_directory_of(path_)) {
    *error = reason(errno);
    return false;
  }
  bytes_ = good;
  fd_ = std::move(fd);
  return true;
}

void JournalLeaseStore::close() {
  fd_.reset();
  journal_.clear();
  staged_.clear();
  bytes_ = 0;
}

// An empty journaled value reads as absent and does not fall through to the backing reader.
std::optional<std::string> JournalLeaseStore::read(const std::string& key) {
  auto it = journal_.find(key);
  if (it != journal_.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  return backing_.read ? backing_.read(key) : std::nullopt;
}

void JournalLeaseStore::write(const std::string& key, const std::string& value) {
  staged_.emplace_back(key, value);
}

bool JournalLeaseStore::commit(std::string* error) {
  if (staged_.empty()) return true;
  // A journal that could not be opened before (a missing directory, a full disk) is tried
  // again with every group.
  if (!fd_ && !open(error)) {
    staged_.clear();
    return false;
  }
  std::string data;
  for (const auto& [k, v] : staged_) data += journal_line(k, v);
  if (!write_all(fd_.get(), data) || ::fdatasync(fd_.get()) != 0) {
    int err = errno;
    // Take back what part of the group reached the file, so that the next group follows
    // the last whole line.
    if (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) == 0) ::fdatasync(fd_.get());
    ::lseek(fd_.get(), static_cast<off_t>(bytes_), SEEK_SET);
    staged_.clear();
    *error = reason(err);
    return false;
  }
  // The map takes the group only after fdatasync succeeds, so read never returns a value the file
  // lacks.
  bytes_ += data.size();
  for (auto& [k, v] : staged_) journal_[k] = std::move(v);
  staged_.clear();
  // The group is safe in the journal; folding it into the settings file may wait for a
  // later group when it fails now.
  if (fold_bytes_ && bytes_ >= fold_bytes_) {
    std::string ignored;
    fold(&ignored);
  }
  return true;
}

bool JournalLeaseStore::fold(std::string* error) {
  if (!fd_) {
    *error = "the lease journal is not open";
    return false;
  }
  if (journal_.empty() && bytes_ == 0) return true;
  if (!journal_.empty()) {
    LeaseValues values(journal_.begin(), journal_.end());
    // errno is cleared so a save that fails without setting it is reported as EIO rather than as a
    // stale error.
    errno = 0;
    if (!backing_.save || !backing_.save(values)) {
      *error = reason(errno ? errno : EIO);
      return false;
    }
  }
  // The file is emptied only after save succeeds, so a failed fold keeps every value journaled for
  // a later attempt.
  if (::ftruncate(fd_.get(), 0) != 0 || ::fsync(fd_.get()) != 0 ||
      ::lseek(fd_.get(), 0, SEEK_SET) < 0) {
    *error = reason(errno);
    return false;
  }
  journal_.clear();
  bytes_ = 0;
  return true;
}

}  // namespace quilo::dhcp
