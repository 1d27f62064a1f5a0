#include "http/http_request.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "http/http_content_types.h"
#include "http/http_icons.h"
#include "http/http_listing.h"
#include "http/http_pages.h"
#include "http/http_text.h"
#include "platform/path_layer.h"

namespace quilo {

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
// that "/a/.." names the root. A request path is below the root whether or not it starts with
// "/". Returns nothing when the path climbs above the root.
std::optional<std::string> normalize(std::string_view path) {
  return normalize_dot_segments(std::string("/").append(path), AboveRoot::kRefuse);
}

enum class Kind { kMissing, kOutside, kDirectory, kFile };

struct Lookup {
  Kind kind = Kind::kMissing;
  std::string posix;
  UniqueFd opened;  // the file, when the lookup already opened it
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
  UniqueFd h(fd);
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

// Opens a regular file for reading; nothing with errno set otherwise. Non-blocking, so that a
// FIFO in the tree cannot hold the thread.
UniqueFd open_regular(const std::string& posix) {
  UniqueFd fd(::open(posix.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EACCES;
  }
  return fd;  // O_NONBLOCK means nothing to a regular file
}

// Reads the default page of the directory path whole; false when there is none to read.
bool read_default_page(const HttpSettings& settings, const std::string& path, std::string& page) {
  auto norm = normalize(path);
  if (!norm || settings.default_page.empty()) return false;
  ResolvedPath r = resolve_below_root(settings.root, *norm + "/" + settings.default_page);
  if (!r.exists || !r.inside) return false;
  UniqueFd fd = open_regular(r.path);
  if (!fd) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    page.append(buf, size_t(n));
  }
}

void strip_body(std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) text.resize(end + 4);
}

// What the answer to a request depends on, read from its text.
struct ParsedRequest {
  std::string_view method;
  std::string_view target;
  bool head = false;  // HEAD: the answer's header alone
  RangeRequest range;
  std::string agent;
  std::string path;  // decoded, up to an encoded NUL
  std::string sort;  // the "sort" value of the query
  // The path with its last name cut to 64 characters, tried when the path itself is not found.
  std::optional<std::string> alternative;
};

// Splits "METHOD TARGET VERSION"; false when the line has no target or one that is too long.
bool split_request_line(std::string_view request, ParsedRequest& r) {
  std::string_view line = request.substr(0, request.find('\n'));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp2 - sp1 - 1 > kMaxTargetLength)
    return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.head = r.method == "HEAD";
  return true;
}

// The path and query of the target, and the path's 64-character alternative.
void read_target(const HttpSettings& settings, ParsedRequest& r) {
  size_t q = r.target.find('?');
  r.path = std::string(r.target.substr(0, q));
  if (q != std::string_view::npos) r.sort = sort_value(r.target.substr(q + 1));
  percent_decode(r.path);
  // The path is a C string where it is used: an encoded NUL ends it.
  if (size_t nul = r.path.find('\0'); nul != std::string::npos) r.path.resize(nul);
  if (settings.truncate_names) {
    size_t slash = r.path.rfind('/');
    size_t seg = slash == std::string::npos ? 0 : slash + 1;
    if (r.path.size() - seg > kTruncatedSegment)
      r.alternative = r.path.substr(0, seg + kTruncatedSegment);
  }
}

// Sets the answer; a HEAD request gets its header alone.
void answer(HttpReply& out, std::string text, int event, bool head) {
  out.text = std::move(text);
  out.event = event;
  if (head) strip_body(out.text);
}

// The resource the path names, or its alternative when the path names nothing. outside tells
// whether either led out of the root.
Lookup find_resource(const HttpSettings& settings, const ParsedRequest& r, bool& outside) {
  Lookup found = look_up(settings, r.path);
  outside = found.kind == Kind::kOutside;
  if ((found.kind == Kind::kMissing || outside) && r.alternative) {
    Lookup alt = look_up(settings, *r.alternative);
    if (alt.kind == Kind::kDirectory || alt.kind == Kind::kFile) found = std::move(alt);
    else outside = outside || alt.kind == Kind::kOutside;
  }
  return found;
}

// A directory: the redirect to its name with a slash, its default page, or its listing.
void answer_directory(const HttpSettings& settings, const ParsedRequest& r, const Lookup& found,
                      const std::string& date, HttpReply& out) {
  const std::string& path = r.path;
  if (path.empty() || path.back() != '/') {
    answer(out, http_redirect_response(redirect_location(path)), kHttpMovedPermanently, r.head);
  } else if (std::string page; read_default_page(settings, path, page)) {
    answer(out, http_generated_response(page, "text/html", out.keep_alive, date), kHttpOk,
           r.head);
  } else if (!settings.allow_browsing) {
    answer(out, http_error_response(kStatus403, kMessage403, date), kHttpForbidden, r.head);
  } else if (std::vector<ListingEntry> entries; !enumerate_directory(found.posix, entries)) {
    answer(out, http_error_response(kStatus403, kMessage403, date), kHttpForbidden, r.head);
  } else {
    bool plain = r.agent.find("curl") != std::string::npos ||
                 r.agent.find("wget") != std::string::npos;
    std::string body = plain ? plain_listing(std::move(entries), path)
                             : html_listing(std::move(entries), path, r.sort, date);
    answer(out, http_generated_response(body, "text/html", out.keep_alive, date),
           kHttpBrowsePage, r.head);
  }
}

// Opens the file found (or, failing that, the alternative); nothing with errno set when
// neither opens.
UniqueFd open_found_file(const HttpSettings& settings, const ParsedRequest& r, Lookup& found) {
  UniqueFd fd = found.opened.valid() ? std::move(found.opened) : open_regular(found.posix);
  if (!fd && r.alternative && found.posix != *r.alternative) {
    int err = errno;
    Lookup alt = look_up(settings, *r.alternative);
    if (alt.kind == Kind::kFile)
      fd = alt.opened.valid() ? std::move(alt.opened) : open_regular(alt.posix);
    if (!fd) errno = err;
  }
  return fd;
}

// The byte range of a file of size bytes that a range request asks for; nothing when it
// cannot be satisfied.
std::optional<std::pair<uint64_t, uint64_t>> satisfiable_range(const RangeRequest& range,
                                                               uint64_t size) {
  if (range.suffix) {
    uint64_t count = *range.last;
    if (count == 0 || size == 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>(count >= size ? 0 : size - count, size - 1);
  }
  uint64_t first = *range.first;
  if (first >= size) return std::nullopt;
  uint64_t last = range.last ? *range.last : size - 1;
  if (last < first) return std::nullopt;
  if (last > size - 1) last = size - 1;
  return std::pair<uint64_t, uint64_t>(first, last);
}

// An open file: its header, and the file (or the range asked for) to follow it.
void answer_file(const ParsedRequest& r, UniqueFd file, const std::string& date,
                 HttpReply& out) {
  const int fd = file.get();
  struct stat st {};
  fstat(fd, &st);
  const uint64_t size = uint64_t(st.st_size);
  const std::string modified = http_date(st.st_mtime);
  const char* type = http_content_type(r.path);

  if (!r.range.present) {
    answer(out, http_file_header(size, type, modified, date), kHttpOk, false);
    out.file_size = size;
    if (!r.head) {
      if (size > kReadAheadHint) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      out.file = std::move(file);
    }
    return;
  }
  auto range = satisfiable_range(r.range, size);
  if (!range) {
    answer(out, http_416_response(size, date), kHttpRangeNotSatisfiable, r.head);
    return;
  }
  const auto [first, last] = *range;
  answer(out, http_range_header(first, last, size, type, modified, date), kHttpOk, false);
  out.file_size = size;
  out.first = int64_t(first);
  out.last = int64_t(last);
  if (!r.head) {
    if (last - first >= kReadAheadHint)
      posix_fadvise(fd, off_t(first), off_t(last - first + 1), POSIX_FADV_SEQUENTIAL);
    out.file = std::move(file);
  }
}

}  // namespace

bool build_http_reply(std::string_view request, const HttpSettings& settings, time_t now,
                      HttpReply& out) {
  out = HttpReply{};
  ParsedRequest r;
  if (!split_request_line(request, r)) {
    out.event = kHttpBadRequest;
    return false;
  }
  const std::string date = http_date(now);
  out.keep_alive = request.find("\nConnection: Keep-Alive") != std::string_view::npos;
  r.range = parse_range(request);
  r.agent = header_value(request, "\nUser-Agent: ");

  if (r.method != "GET" && !r.head) {
    answer(out, http_error_response(kStatus501, kMessage501, date), kHttpNotImplemented, false);
    out.resource = escape_controls(r.method, kMaxResource);
    return true;
  }
  read_target(settings, r);
  // The resource is written to the log and the console's list: no byte of it may end a line.
  out.resource = escape_controls(r.path, kMaxResource);

  std::string_view image = http_builtin_image(r.path);
  if (!image.empty() && !(r.path == "/favicon.ico" && settings.own_favicon)) {
    answer(out, http_generated_response(image, "image/gif", out.keep_alive, date), kHttpOk,
           r.head);
    return true;
  }

  bool outside = false;
  Lookup found = find_resource(settings, r, outside);
  if (found.kind == Kind::kMissing || found.kind == Kind::kOutside) {
    // A name that leads out of the root, through ".." or a link, is refused.
    if (outside)
      answer(out, http_error_response(kStatus403, kMessage403, date), kHttpForbidden, r.head);
    else
      answer(out, http_error_response(kStatus404, kMessage404, date), kHttpNotFound, r.head);
    return true;
  }
  if (found.kind == Kind::kDirectory) {
    answer_directory(settings, r, found, date, out);
    return true;
  }
  UniqueFd file = open_found_file(settings, r, found);
  if (!file) {
    std::string message = std::string("Error 403 - Forbidden -  Host returns : ") +
                          std::strerror(errno) + "\r\n";
    answer(out, http_error_response(kStatus403, message, date), kHttpForbidden, r.head);
    return true;
  }
  answer_file(r, std::move(file), date, out);
  return true;
}

}  // namespace quilo
