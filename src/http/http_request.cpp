#include "http/http_request.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "http/http_content_types.h"
#include "http/http_icons.h"
#include "http/http_listing.h"
#include "http/http_pages.h"
#include "http/http_text.h"
#include "platform/path_layer.h"

namespace quilo {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr size_t kMaxResource = 99;
constexpr size_t kTruncatedSegment = 64;
// Files above this size are read with the sequential-scan hint.
constexpr uint64_t kReadAheadHint = 1 << 20;

struct RangeRequest {
  bool present = false;
  bool suffix = false;        // "bytes=-N": the final N bytes
  std::optional<uint64_t> first, last;
};

void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::optional<uint64_t> read_number(std::string_view s, size_t& i) {
  size_t start = i;
  uint64_t v = 0;
  bool overflow = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uint64_t d = uint64_t(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = overflow ? UINT64_MAX : v * 10 + d;
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

RangeRequest parse_range(std::string_view request) {
  RangeRequest r;
  static constexpr std::string_view kName = "\nRange: bytes=";
  size_t at = request.find(kName);
  if (at == std::string_view::npos) return r;
  size_t i = at + kName.size();
  skip_blanks(request, i);
  r.first = read_number(request, i);
  if (!r.first) {
    if (i < request.size() && request[i] == '-') {
      ++i;
      r.last = read_number(request, i);
      if (r.last) {
        r.present = true;
        r.suffix = true;
      }
    }
    return r;
  }
  r.present = true;
  if (i < request.size() && request[i] == '-') {
    ++i;
    skip_blanks(request, i);
    r.last = read_number(request, i);
  }
  return r;
}

std::string header_value(std::string_view request, std::string_view name) {
  size_t at = request.find(name);
  if (at == std::string_view::npos) return std::string();
  size_t start = at + name.size();
  size_t end = request.find_first_of("\r\n", start);
  if (end == std::string_view::npos) end = request.size();
  return std::string(request.substr(start, end - start));
}

std::string sort_value(std::string_view query) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == "sort")
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return std::string();
}

// Resolves ".." and "." the way the path is read on a system that joins paths by text, so
// that "/a/.." names the root. Returns nothing when the path climbs above the root.
std::optional<std::string> normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

enum class Kind { kMissing, kOutside, kDirectory, kFile };

struct Lookup {
  Kind kind = Kind::kMissing;
  std::string posix;
  FileHandle opened;  // the file, when the lookup already opened it
};

// The exact spelling, opened in one call with the kernel refusing any step (a link included)
// that leaves the root. Anything it cannot settle (not found, a link it will not follow,
// no permission, not a file or directory) goes the case-blind way.
bool look_up_exact(const HttpSettings& settings, const std::string& norm, const std::string& path,
                   Lookup& l) {
  if (settings.root_fd < 0) return false;
  std::string rel = norm == "/" ? std::string(".") : norm.substr(1);
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = int(syscall(SYS_openat2, settings.root_fd, rel.c_str(), &how, sizeof how));
  if (fd < 0) return false;
  FileHandle h(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return false;
  if (!dir && !path.empty() && path.back() == '/') return true;  // "name/": nothing
  l.kind = dir ? Kind::kDirectory : Kind::kFile;
  l.posix = norm == "/" ? settings.root : settings.root + rel;
  if (!dir) l.opened = std::move(h);
  return true;
}

Lookup look_up(const HttpSettings& settings, const std::string& path) {
  Lookup l;
  auto norm = normalize(path);
  if (!norm) {
    l.kind = Kind::kOutside;
    return l;
  }
  if (look_up_exact(settings, *norm, path, l)) return l;
  const std::string& root = settings.root;
  ResolvedPath r = resolve_below_root(root, *norm);
  if (!r.exists) return l;
  if (!r.inside) {
    l.kind = Kind::kOutside;
    return l;
  }
  struct stat st {};
  if (stat(r.path.c_str(), &st) != 0) return l;
  bool dir = S_ISDIR(st.st_mode);
  // "name/" names a directory or nothing.
  if (!dir && !path.empty() && path.back() == '/') return l;
  l.kind = dir ? Kind::kDirectory : Kind::kFile;
  l.posix = std::move(r.path);
  return l;
}

// Opens a regular file for reading; -1 with errno set otherwise. Non-blocking, so that a
// FIFO in the tree cannot hold the thread.
int open_regular(const std::string& posix) {
  int fd = ::open(posix.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;  // O_NONBLOCK means nothing to a regular file
}

// Reads the default page of the directory path whole; false when there is none to read.
bool read_default_page(const HttpSettings& settings, const std::string& path, std::string& page) {
  auto norm = normalize(path);
  if (!norm || settings.default_page.empty()) return false;
  ResolvedPath r = resolve_below_root(settings.root, *norm + "/" + settings.default_page);
  if (!r.exists || !r.inside) return false;
  int fd = open_regular(r.path);
  if (fd < 0) return false;
  FileHandle h(fd);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    page.append(buf, size_t(n));
  }
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

void strip_body(std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) text.resize(end + 4);
}

}  // namespace

bool build_http_reply(std::string_view request, const HttpSettings& settings, time_t now,
                      HttpReply& out) {
  out = HttpReply{};
  std::string_view line = request.substr(0, request.find('\n'));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp2 - sp1 - 1 > kMaxTargetLength) {
    out.event = kHttpBadRequest;
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string date = http_date(now);

  out.keep_alive = request.find("\nConnection: Keep-Alive") != std::string_view::npos;
  RangeRequest range = parse_range(request);
  const std::string agent = header_value(request, "\nUser-Agent: ");

  if (method != "GET" && method != "HEAD") {
    out.text = http_error_response(kStatus501, kMessage501, date);
    out.event = kHttpNotImplemented;
    out.resource = cut(method, kMaxResource);
    return true;
  }
  const bool head = method == "HEAD";

  size_t q = target.find('?');
  std::string path(target.substr(0, q));
  std::string sort = q == std::string_view::npos ? std::string() : sort_value(target.substr(q + 1));
  percent_decode(path);
  // The path is a C string where it is used: an encoded NUL ends it.
  if (size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  out.resource = cut(path, kMaxResource);

  std::optional<std::string> alternative;
  if (settings.truncate_names) {
    size_t slash = path.rfind('/');
    size_t seg = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() - seg > kTruncatedSegment) alternative = path.substr(0, seg + kTruncatedSegment);
  }
  const char* type = http_content_type(path);

  std::string_view image = http_builtin_image(path);
  if (!image.empty() && !(path == "/favicon.ico" && settings.own_favicon)) {
    out.text = http_generated_response(image, "image/gif", out.keep_alive, date);
    out.event = kHttpOk;
    if (head) strip_body(out.text);
    return true;
  }

  Lookup found = look_up(settings, path);
  bool outside = found.kind == Kind::kOutside;
  if ((found.kind == Kind::kMissing || outside) && alternative) {
    Lookup alt = look_up(settings, *alternative);
    if (alt.kind == Kind::kDirectory || alt.kind == Kind::kFile) found = std::move(alt);
    else outside = outside || alt.kind == Kind::kOutside;
  }
  if (found.kind == Kind::kMissing || found.kind == Kind::kOutside) {
    if (outside) {
      // A name that leads out of the root, through ".." or a link, is refused.
      out.text = http_error_response(kStatus403, kMessage403, date);
      out.event = kHttpForbidden;
    } else {
      out.text = http_error_response(kStatus404, kMessage404, date);
      out.event = kHttpNotFound;
    }
    if (head) strip_body(out.text);
    return true;
  }

  if (found.kind == Kind::kDirectory) {
    if (path.empty() || path.back() != '/') {
      out.text = http_redirect_response(path + "/");
      out.event = kHttpMovedPermanently;
    } else if (std::string page; read_default_page(settings, path, page)) {
      out.text = http_generated_response(page, "text/html", out.keep_alive, date);
      out.event = kHttpOk;
    } else if (!settings.allow_browsing) {
      out.text = http_error_response(kStatus403, kMessage403, date);
      out.event = kHttpForbidden;
    } else {
      std::vector<ListingEntry> entries;
      if (!enumerate_directory(found.posix, entries)) {
        out.text = http_error_response(kStatus403, kMessage403, date);
        out.event = kHttpForbidden;
      } else {
        bool plain = agent.find("curl") != std::string::npos ||
                     agent.find("wget") != std::string::npos;
        std::string body = plain ? plain_listing(std::move(entries), path)
                                 : html_listing(std::move(entries), path, sort, date);
        out.text = http_generated_response(body, "text/html", out.keep_alive, date);
        out.event = kHttpBrowsePage;
      }
    }
    if (head) strip_body(out.text);
    return true;
  }

  int fd = found.opened.valid() ? found.opened.release() : open_regular(found.posix);
  if (fd < 0 && alternative && found.posix != *alternative) {
    int err = errno;
    Lookup alt = look_up(settings, *alternative);
    if (alt.kind == Kind::kFile)
      fd = alt.opened.valid() ? alt.opened.release() : open_regular(alt.posix);
    if (fd < 0) errno = err;
  }
  if (fd < 0) {
    std::string message = std::string("Error 403 - Forbidden -  Host returns : ") +
                          std::strerror(errno) + "\r\n";
    out.text = http_error_response(kStatus403, message, date);
    out.event = kHttpForbidden;
    if (head) strip_body(out.text);
    return true;
  }
  FileHandle file(fd);
  struct stat st {};
  fstat(fd, &st);
  const uint64_t size = uint64_t(st.st_size);
  const std::string modified = http_date(st.st_mtime);

  if (!range.present) {
    out.text = http_file_header(size, type, modified, date);
    out.event = kHttpOk;
    out.file_size = size;
    if (!head) {
      if (size > kReadAheadHint) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      out.file = std::move(file);
    }
    return true;
  }

  uint64_t first = 0, last = 0;
  bool satisfiable;
  if (range.suffix) {
    uint64_t count = *range.last;
    satisfiable = count > 0 && size > 0;
    if (satisfiable) {
      first = count >= size ? 0 : size - count;
      last = size - 1;
    }
  } else {
    first = *range.first;
    satisfiable = first < size;
    if (satisfiable) {
      last = range.last ? *range.last : size - 1;
      if (last < first) satisfiable = false;
      else if (last > size - 1) last = size - 1;
    }
  }
  if (!satisfiable) {
    out.text = http_416_response(size, date);
    out.event = kHttpRangeNotSatisfiable;
    if (head) strip_body(out.text);
    return true;
  }
  out.text = http_range_header(first, last, size, type, modified, date);
  out.event = kHttpOk;
  out.file_size = size;
  out.first = int64_t(first);
  out.last = int64_t(last);
  if (!head) {
    if (last - first >= kReadAheadHint)
      posix_fadvise(fd, off_t(first), off_t(last - first + 1), POSIX_FADV_SEQUENTIAL);
    out.file = std::move(file);
  }
  return true;
}

}  // namespace quilo
