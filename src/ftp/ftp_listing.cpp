/*
 * Builds FTP directory listings from the file system. read_entries stats each entry of a directory
 * and reads its attribute stream. entry_listed filters entries by the options parse_list_argument
 * found, and list_line or nlst_line renders each as one line, with permission_text supplying the
 * mode characters. All times are shown in UTC.
 */
#include "ftp/ftp_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/attribute_stream.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo::ftp {
namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// gmtime_r fills the caller's struct, so listings on several transfer threads share no static
// result.
struct tm utc(int64_t t) {
  struct tm out{};
  time_t tt = time_t(t);
  gmtime_r(&tt, &out);
  return out;
}

}  // namespace

ListOptions parse_list_argument(std::string_view a, std::string* path) {
  ListOptions o;
  // Example: "-la -F dir" sets all and classify and leaves path "dir"; an argument not starting
  // with '-' is taken whole as the path.
  while (!a.empty() && a.front() == '-') {
    a.remove_prefix(1);
    while (!a.empty() && a.front() != ' ') {
      switch (a.front()) {
        case 'a': o.all = true; break;
        case 'd': o.dirs_only = true; break;
        case 'F': o.classify = true; break;
        default: break;  // "l" and others: accepted, no effect
      }
      a.remove_prefix(1);
    }
    while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
  }
  if (path) *path = std::string(a);
  return o;
}

std::string permission_text(const ListEntry& e) {
  uint16_t bits;
  // A stream value whose permission bits are all 0 counts as absent.
  if (e.stream && (*e.stream & kAttributePermissionMask) != 0)
    bits = *e.stream & kAttributePermissionMask;
  else
    bits = e.read_only ? 0444 : 0666;
  std::string s(10, '-');
  s[0] = e.directory ? 'd' : '-';
  static constexpr char kRwx[3] = {'r', 'w', 'x'};
  for (int who = 0; who < 3; ++who) {
    for (int k = 0; k < 3; ++k) {
      // The bit tested is 8 - 3*who - k: who 0 owner, 1 group, 2 other; k 0 r, 1 w, 2 x. Example:
      // 0750 gives rwxr-x---.
      if (bits & (1u << (8 - who * 3 - k))) s[1 + who * 3 + k] = kRwx[k];
    }
  }
  const bool exec_owner = bits & 0100, exec_group = bits & 0010, exec_other = bits & 0001;
  // setuid, setgid and sticky replace the x of owner, group and other: lower case when x is set,
  // upper case when not.
  if (bits & 04000) s[3] = exec_owner ? 's' : 'S';
  if (bits & 02000) s[6] = exec_group ? 's' : 'S';
  if (bits & 01000) s[9] = exec_other ? 't' : 'T';
  return s;
}

std::string list_line(const ListEntry& e, int64_t now, bool classify) {
  const struct tm t = utc(e.modified);
  // A modification time later than now gives a negative difference, so it shows the time as well.
  std::string when = (now - e.modified <= kRecentSeconds) ? strprintf("%02d:%02d", t.tm_hour, t.tm_min)
                                                          : strprintf("%5d", t.tm_year + 1900);
  return strprintf("%s 1 user group %14llu %s %2d %s %s%s\r\n", permission_text(e).c_str(),
                   static_cast<unsigned long long>(e.size), kMonths[t.tm_mon], t.tm_mday,
                   when.c_str(), e.name.c_str(), (classify && e.directory) ? "/" : "");
}

std::string nlst_line(const ListEntry& e) { return e.name + "\r\n"; }

bool entry_listed(const ListEntry& e, const ListOptions& o, bool nlst) {
  if (!o.all && !e.name.empty() && e.name.front() == '.') return false;
  if (nlst && o.dirs_only && !e.directory) return false;
  return true;
}

std::vector<ListEntry> read_entries(const std::string& directory) {
  std::vector<ListEntry> out;
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  DIR* d = fdopendir(dir.get());
  if (!d) return out;
  // The stream owns the descriptor from here on: closedir closes it.
  const int dfd = dir.release();
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  const size_t base = path.size();
  while (dirent* de = readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    struct stat st{};
    // The first call follows symlinks; when it fails the link itself is described, and an entry
    // neither call can stat is left out.
    if (fstatat(dfd, de->d_name, &st, 0) != 0 && fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    ListEntry e;
    e.name = std::string(n);
    e.directory = S_ISDIR(st.st_mode);
    e.read_only = (st.st_mode & S_IWUSR) == 0;
    e.size = e.directory ? 0 : uint64_t(st.st_size);
    e.modified = int64_t(st.st_mtim.tv_sec);
    // path is cut back to the directory prefix for each name to build the full path
    // read_attribute_stream needs.
    path.resize(base);
    path += n;
    e.stream = read_attribute_stream(path);
    out.push_back(std::move(e));
  }
  closedir(d);
  // Compares names byte by byte, so upper case sorts before lower case.
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
  return out;
}

std::string mdtm_text(int64_t modified) {
  const struct tm t = utc(modified);
  return strprintf("213 %04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace quilo::ftp
