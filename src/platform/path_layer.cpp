// '\'-separated names below a root, resolved without regard to letter case, and the
// normaliser of "." and ".." that the file services share.
#include "platform/path_layer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quilo {
namespace {

constexpr size_t kCacheDirs = 256;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Directory listings, keyed by path and checked against the directory's identity and times.
class ListingCache {
 public:
  // The names in dir (sorted), or nullptr when it cannot be read.
  std::shared_ptr<const std::vector<std::string>> names(const std::string& dir) {
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = map_.find(dir);
      if (it != map_.end()) {
        Entry& e = it->second;
        if (e.dev == st.st_dev && e.ino == st.st_ino && same_time(e.mtime, st.st_mtim) &&
            same_time(e.ctime, st.st_ctim)) {
          lru_.splice(lru_.begin(), lru_, e.lru);
          return e.names;
        }
        lru_.erase(e.lru);
        map_.erase(it);
      }
    }
    auto listing = std::make_shared<std::vector<std::string>>();
    DIR* d = opendir(dir.c_str());
    if (!d) return nullptr;
    while (dirent* de = readdir(d)) {
      std::string_view n(de->d_name);
      if (n == "." || n == "..") continue;
      listing->emplace_back(n);
    }
    closedir(d);
    // Sorted, so that of two names differing only in case the same one always wins.
    std::sort(listing->begin(), listing->end());
    // File times advance in coarse steps: a directory changed within the last two seconds
    // could change again without a new time, so its listing is not kept.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    if (now.tv_sec - newest < 2) return listing;
    std::lock_guard<std::mutex> guard(mutex_);
    if (map_.count(dir)) return listing;
    while (map_.size() >= kCacheDirs) {
      map_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(dir);
    map_.emplace(dir, Entry{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, listing, lru_.begin()});
    return listing;
  }

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    map_.clear();
    lru_.clear();
  }

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    timespec mtime, ctime;
    std::shared_ptr<const std::vector<std::string>> names;
    std::list<std::string>::iterator lru;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> lru_;  // most recently used first
};

ListingCache& cache() {
  static ListingCache* c = new ListingCache;  // never destroyed: threads may outlive main
  return *c;
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::string();
  return buf;
}

bool below(const std::string& real_root, const std::string& real) {
  if (real == real_root) return true;
  if (real_root == "/") return !real.empty() && real[0] == '/';
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

std::string strip_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::optional<std::string> normalize_dot_segments(std::string_view path, AboveRoot policy) {
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      else if (policy == AboveRoot::kRefuse) return std::nullopt;
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty() || absolute) out += '/';
    out += p;
  }
  if (out.empty()) out = "/";
  return out;
}

ResolvedPath resolve_below_root(const std::string& root_in, std::string_view name) {
  std::string root = strip_root(root_in);
  std::vector<std::string_view> parts;
  bool refused = false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") refused = true;
    parts.push_back(part);
  }

  ResolvedPath r;
  r.path = root;
  // A NUL would make the checked path and the opened path differ.
  if (name.find('\0') != std::string_view::npos) refused = true;
  if (refused) {
    for (std::string_view p : parts) r.path = join(r.path, p);
    r.exists = false;
    r.inside = false;
    return r;
  }

  struct stat st{};
  bool resolving = lstat(root.c_str(), &st) == 0;
  std::string existing = root;  // longest prefix that exists
  for (std::string_view part : parts) {
    if (resolving) {
      std::string exact = join(r.path, part);
      if (lstat(exact.c_str(), &st) == 0) {
        r.path = std::move(exact);
        existing = r.path;
        continue;
      }
      bool found = false;
      if (auto names = cache().names(r.path)) {
        for (const std::string& n : *names) {
          if (equal_nocase(n, part)) {
            r.path = join(r.path, n);
            found = true;
            break;
          }
        }
      }
      if (found) {
        existing = r.path;
        continue;
      }
      resolving = false;
    }
    r.path = join(r.path, part);
  }
  r.exists = resolving && lstat(r.path.c_str(), &st) == 0 && stat(r.path.c_str(), &st) == 0;

  std::string real_root = real_path(root);
  if (real_root.empty()) {
    // No root: nothing below it exists, so no link can lead out.
    r.inside = true;
    return r;
  }
  // A link that points nowhere fails here too: creating through it could land anywhere.
  std::string real = real_path(existing);
  r.inside = !real.empty() && below(real_root, real);
  return r;
}

bool path_inside_root(const std::string& root_in, const std::string& path) {
  std::string real_root = real_path(strip_root(root_in));
  if (real_root.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st{};
  // Walk up to the longest existing prefix; the part that does not exist must not climb.
  while (lstat(p.c_str(), &st) != 0) {
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(p)
                                                       : std::string_view(p).substr(slash + 1);
    if (last == "..") return false;
    if (slash == std::string::npos) {
      p.assign(1, '.');
      break;
    }
    p.resize(slash == 0 ? 1 : slash);
  }
  std::string real = real_path(p);
  return !real.empty() && below(real_root, real);
}

void path_cache_clear() { cache().clear(); }

}  // namespace quilo
