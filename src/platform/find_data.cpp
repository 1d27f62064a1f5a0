/*
 * Builds Windows-style find records from statx and encodes them as the fixed 36-byte block that
 * the change stamps hash. find_entries lists a directory, filters names through wildcard_match,
 * turns each match into a record with find_record_of, and sorts the result by name.
 */
#include "platform/find_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/text.h"

namespace quilo {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

// Least significant byte first, whatever the host byte order.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_filetime(uint8_t* p, uint64_t t) {
  put_u32(p, static_cast<uint32_t>(t));
  put_u32(p + 4, static_cast<uint32_t>(t >> 32));
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps one backtrack point: a '*' records the pattern position and name index, and a later
// mismatch retries with the star taking one more character. For "a*c" against "abbc" the star
// takes nothing, then "b", then "bb", and 'c' then matches the last character.
bool match_from(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, star = std::string_view::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || fold(p[pi]) == fold(n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds) {
  // Times before 1601 cannot be held in an unsigned FILETIME and become 0.
  if (seconds < -kEpochDifference) return 0;
  // One second after 1970 gives (1 + 11644473600) * 10^7 = 116444736010000000; nanoseconds add in
  // 100 ns steps.
  return static_cast<uint64_t>(seconds + kEpochDifference) * 10000000ULL + nanoseconds / 100;
}

std::optional<FindRecord> find_record_of(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  FindRecord r;
  const size_t slash = path.find_last_of('/');
  r.name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool dir = S_ISDIR(sx.stx_mode);
  r.attributes = dir ? kFileAttributeDirectory : kFileAttributeArchive;
  if (!(sx.stx_mode & S_IWUSR)) r.attributes |= kFileAttributeReadOnly;
  if (!r.name.empty() && r.name[0] == '.' && r.name != "." && r.name != "..")
    r.attributes |= kFileAttributeHidden;
  r.last_write = filetime_from_unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Without a reported birth time the last-write time is used, so the stamp still only changes
  // when the file does.
  r.creation = (sx.stx_mask & STATX_BTIME)
                   ? filetime_from_unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                   : r.last_write;
  r.last_access = 0;
  r.size = dir ? 0 : sx.stx_size;
  return r;
}

std::array<uint8_t, 36> find_record_bytes(const FindRecord& r) {
  std::array<uint8_t, 36> b{};
  put_u32(&b[0], r.attributes);
  put_filetime(&b[4], r.creation);
  put_filetime(&b[12], r.last_access);
  put_filetime(&b[20], r.last_write);
  // Size goes high half first, unlike the times.
  put_u32(&b[28], static_cast<uint32_t>(r.size >> 32));
  put_u32(&b[32], static_cast<uint32_t>(r.size));
  return b;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // A Windows search treats "*.*" as "every name", dot or not.
  if (pattern == "*.*") return true;
  return match_from(pattern, name);
}

std::vector<FindRecord> find_entries(const std::string& directory, std::string_view pattern) {
  std::vector<FindRecord> out;
  DIR* d = ::opendir(directory.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || !wildcard_match(pattern, name)) continue;
    if (auto r = find_record_of(directory + "/" + std::string(name))) out.push_back(std::move(*r));
  }
  ::closedir(d);
  // Sorting removes the dependence on readdir order, so an unchanged directory always yields the
  // same sequence.
  std::sort(out.begin(), out.end(), [](const FindRecord& a, const FindRecord& b) { return a.name < b.name; });
  return out;
}

}  // namespace quilo
