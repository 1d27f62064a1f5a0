// Profile (INI) files with the Windows profile-function rules.
#include "platform/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/file_io.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

// A UTF-8 byte order mark before the first line (editors add it) is kept but not read.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Profile values and names lose blanks and tabs at both ends, nothing else.
std::string_view trim_blanks(std::string_view s) { return trim(s, " \t"); }

// "[name]" (the name runs to the first ']', or to the end of the line without one).
bool header_name(std::string_view line, std::string_view* name) {
  // Trimming first lets an indented "  [x]" count as a header; text after the closing ']' is
  // ignored, so "[Net] ; note" names "Net".
  std::string_view t = trim_blanks(line);
  if (t.empty() || t[0] != '[') return false;
  t.remove_prefix(1);
  size_t close = t.find(']');
  *name = trim_blanks(close == std::string_view::npos ? t : t.substr(0, close));
  return true;
}

// "key=value": a line that is no header or comment and has a non-empty name before '='.
bool key_line(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = trim_blanks(line);
  // A line starting with '[' is never a key, even with '=' and no closing bracket, so no line is
  // both header and key.
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trim_blanks(t.substr(0, eq));
  if (key->empty()) return false;
  // value may be null when only the key is wanted, as in the indexers.
  if (value) *value = trim_blanks(t.substr(eq + 1));
  return true;
}

std::string unquote(std::string_view v) {
  // One pair of quotes goes only when both ends have one: "a b" in quotes gives a b, and a single
  // quote character is kept.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Numbers the temporaries of saves in this process, so two threads saving one path never pick the
// same name.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

// Rebuilds one section's key index from its lines; set calls it after erasing lines, because
// erasing shifts the line numbers the index holds.
void ProfileFile::index_section(Section& s) {
  s.keys.clear();
  s.last_key = 0;
  for (size_t i = s.has_header ? 1 : 0; i < s.lines.size(); ++i) {
    std::string_view key;
    if (!key_line(s.lines[i], &key, nullptr)) continue;
    s.keys.emplace(lower(key), i);  // a key that appears twice: the first wins
    // last_key ends as the highest key line, which set uses as the insertion point for new keys.
    s.last_key = i;
  }
}

// Rebuilds every section's key index as well; for a repeated header the first section keeps the
// name, because emplace does not replace an entry.
void ProfileFile::index_sections() {
  section_index_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) {
    index_section(sections_[i]);
    if (sections_[i].has_header) section_index_.emplace(sections_[i].name, i);
  }
}

ProfileFile::Section* ProfileFile::find_section(std::string_view section) {
  // Names are trimmed and lowered the way parse stores them, so " NET " finds "[net]"; section 0
  // is never indexed, so an empty name finds only a "[]" header.
  auto it = section_index_.find(lower(trim_blanks(section)));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const ProfileFile::Section* ProfileFile::find_section(std::string_view section) const {
  auto it = section_index_.find(lower(trim_blanks(section)));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

// Section 0 is created first and takes every line before the first header, comments and byte order
// mark included, so text() gives them back unchanged.
void ProfileFile::parse(std::string_view text) {
  sections_.clear();
  sections_.emplace_back();
  size_t first_lf = text.find('\n');
  // The line-end style comes from the first line alone: text starting "a\r\nb\n" is saved with
  // "\r\n" on every line.
  crlf_ = first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r';
  size_t pos = 0;
  // A final line feed ends the loop without adding an empty line, so "a\nb\n" gives two lines and
  // text() returns the same text.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Every '\r' before the line end goes, so that a saved file reads back the same.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name;
    std::string_view bare = line;
    // The mark is removed only for the header test on the first line; the stored line keeps it.
    if (line.data() == text.data() && bare.substr(0, kBom.size()) == kBom)
      bare.remove_prefix(kBom.size());
    if (header_name(bare, &name)) {
      Section s;
      s.has_header = true;
      s.name = lower(name);
      sections_.push_back(std::move(s));
    }
    // The header line itself becomes lines[0] of its new section.
    sections_.back().lines.emplace_back(line);
  }
  index_sections();
}

namespace {

// The whole file; false with errno set when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string* data) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried instead of failing the load.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    data->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool ProfileFile::load(const std::string& path) {
  std::string data;
  if (!read_whole_file(path, &data)) {
    // A missing file, or a path component that is not a directory, gives an empty document, so a
    // first profile_write can create the file.
    if (errno == ENOENT || errno == ENOTDIR) {
      parse(std::string_view());
      return true;
    }
    return false;
  }
  parse(data);
  return true;
}

std::optional<std::string> ProfileFile::get(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  if (!s) return std::nullopt;
  auto it = s->keys.find(lower(trim_blanks(key)));
  if (it == s->keys.end()) return std::nullopt;
  std::string_view k, v;
  // keys only maps to key lines, so this parse succeeds; the value is read from the stored line on
  // each call.
  key_line(s->lines[it->second], &k, &v);
  return unquote(v);
}

void ProfileFile::set(std::string_view section, std::string_view key, const char* value) {
  std::string_view sec = trim_blanks(section);
  std::string_view k = trim_blanks(key);
  // Names that the file could not hold (or that would add lines) are refused.
  if (k.empty() || k[0] == '[' || k[0] == ';' || k.find_first_of("=\r\n") != std::string_view::npos)
    return;
  // A ']' in the name would end the header early when read back, so "[a]b]" would name "a".
  if (sec.find_first_of("]\r\n") != std::string_view::npos) return;
  // Keeps section 0 present for a document that was never parsed.
  if (sections_.empty()) sections_.emplace_back();
  std::string lk = lower(k);
  Section* s = find_section(sec);

  if (!value) {
    if (!s) return;
    bool removed = false;
    // Runs backwards, so erasing a line does not shift lines still to be visited; every line with
    // the key goes, not only the indexed first one.
    for (size_t i = s->lines.size(); i-- > (s->has_header ? 1u : 0u);) {
      std::string_view lkey;
      if (key_line(s->lines[i], &lkey, nullptr) && lower(lkey) == lk) {
        s->lines.erase(s->lines.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      }
    }
    // Reindexing is needed only when lines moved.
    if (removed) index_section(*s);
    return;
  }

  // A value ends at its first line break: it must not add lines to the file.
  std::string_view v(value);
  // "a\nb" is stored as "a".
  v = v.substr(0, v.find_first_of("\r\n"));

  if (!s) {
    // A new section goes at the end of the file; its header keeps the caller's spelling while name
    // is lowered for lookups.
    Section ns;
    ns.has_header = true;
    ns.name = lower(sec);
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on chained operator+.
    std::string header(1, '[');
    header.append(sec).push_back(']');
    std::string line(k);
    line.append(1, '=').append(v);
    ns.lines.push_back(std::move(header));
    ns.lines.push_back(std::move(line));
    ns.keys.emplace(lk, 1);
    ns.last_key = 1;
    sections_.push_back(std::move(ns));
    section_index_.emplace(sections_.back().name, sections_.size() - 1);
    return;
  }

  auto it = s->keys.find(lk);
  if (it != s->keys.end()) {
    std::string_view old_key;
    key_line(s->lines[it->second], &old_key, nullptr);
    // The key keeps its spelling in the file and only the value changes: setting "Port" to 2 over
    // "port=1" gives "port=2".
    s->lines[it->second] = std::string(old_key) + "=" + std::string(v);
    return;
  }
  // After the last key line: no key line moves, so the index stays valid.
  size_t pos = s->last_key ? s->last_key + 1 : (s->has_header ? 1 : 0);
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(pos),
                  std::string(k) + "=" + std::string(v));
  s->keys.emplace(std::move(lk), pos);
  s->last_key = pos;
}

void ProfileFile::erase_section(std::string_view section) {
  std::string name = lower(trim_blanks(section));
  size_t before = sections_.size();
  // Every section with that name goes, repeats included; section 0 is never removed.
  std::erase_if(sections_, [&](const Section& s) { return s.has_header && s.name == name; });
  // Erasing shifts section positions, so both indexes are rebuilt.
  if (sections_.size() != before) index_sections();
}

std::vector<std::string> ProfileFile::keys(std::string_view section) const {
  std::vector<std::string> out;
  const Section* s = find_section(section);
  if (!s) return out;
  std::unordered_set<std::string> seen;
  // Keys come in file order, each once in the spelling of its first line, whatever its letter case
  // elsewhere.
  for (size_t i = 1; i < s->lines.size(); ++i) {
    std::string_view k;
    if (key_line(s->lines[i], &k, nullptr) && seen.insert(lower(k)).second) out.emplace_back(k);
  }
  return out;
}

std::string ProfileFile::text() const {
  std::string out;
  for (const Section& s : sections_)
    for (const std::string& line : s.lines) {
      // Always "\n", unlike save, which uses the file's own line ends.
      out += line;
      out += '\n';
    }
  return out;
}

bool ProfileFile::save(const std::string& path) const {
  const char* eol = crlf_ ? "\r\n" : "\n";
  std::string data;
  for (const Section& s : sections_)
    for (const std::string& line : s.lines) {
      data += line;
      data += eol;
    }
  // For "/etc/q.ini" on a process's third save this gives "/etc/q.ini.tmp.<pid>.2", the form
  // remove_stale_profile_temporaries removes.
  std::string temp = path + ".tmp." + std::to_string(getpid()) + "." +
                     std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  // O_EXCL makes open fail rather than reuse an existing file of that name.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod sets exactly 0600 whatever the umask; fsync puts the data on disk before the rename
  // replaces the old file.
  bool ok = fchmod(fd, 0600) == 0 &&
            write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size()) &&
            fsync(fd) == 0;
  // The failing step's errno is kept before close can change it; a close error counts only when
  // every step before it succeeded.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // On any failure the temporary is removed, the old file stays, and errno is restored after
    // unlink.
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // The rename itself is only durable once the directory is on disk too.
  const size_t slash = path.rfind('/');
  // "/q.ini" syncs "/", and a bare "q.ini" syncs ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A false return here comes after the rename, when the new content is already in place.
  if (!dfd || fsync(dfd.get()) != 0) return false;
  return true;
}

namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty is not digits, so a name ending ".tmp.." is not taken.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A key line: a name, then '='. Comments start with ';' or '#'.
bool readable_line(std::string_view line) {
  std::string_view t = trim_blanks(line);
  // Unlike key_line, '#' also starts a comment here; a line whose first non-blank is '=' is
  // unreadable.
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return true;
  const size_t eq = t.find('=');
  return eq != std::string_view::npos && eq > 0;
}

}  // namespace

ProfileHealth check_profile(const std::string& path) {
  ProfileHealth h;
  struct stat st;
  // A stat failure other than a missing path, such as EACCES on a parent directory, counts as
  // existing but unreadable.
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      h.exists = true;
      h.read_error = errno;
    }
    return h;
  }
  h.exists = true;
  std::string data;
  if (!read_whole_file(path, &data)) {
    // EIO is reported when the failed read left errno at zero.
    h.read_error = errno ? errno : EIO;
    return h;
  }
  std::string_view text(data);
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  bool content = false;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim_blanks(line);
    // A header counts as content, so a file holding only "[x]" is not empty.
    if (!t.empty() && t[0] != ';' && t[0] != '#') content = true;
    // Lines are numbered from 1 and their text is cut to 80 characters.
    if (!readable_line(line)) h.unreadable_lines.emplace_back(number, std::string(line.substr(0, 80)));
  }
  h.empty = !content;
  return h;
}

std::vector<std::string> remove_stale_profile_temporaries(const std::string& path) {
  std::vector<std::string> removed;
  const std::string dir = directory_of(path);
  const std::string prefix = base_name(path) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (!d) return removed;
  while (dirent* e = readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    // "<pid>.<n>": exactly the form a save writes.
    const std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    // "q.ini.tmp.42.2" matches; "q.ini.tmp.42" and "q.ini.tmp.42.2.bak" do not, the second because
    // "2.bak" is not all digits.
    if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)))
      continue;
    // Only names actually unlinked are returned.
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed.emplace_back(name);
  }
  closedir(d);
  return removed;
}

std::optional<std::string> profile_read(const std::string& path, std::string_view section,
                                        std::string_view key) {
  ProfileFile f;
  // A file that cannot be read gives nullopt, the same result as an absent key.
  if (!f.load(path)) return std::nullopt;
  return f.get(section, key);
}

bool profile_write(const std::string& path, std::string_view section, std::string_view key,
                   const char* value) {
  // Load, edit and save as one step, so that two threads writing keys of one file do not
  // lose each other's change.
  static std::mutex lock;
  // The mutex covers this process only and is held through the whole save, fsyncs included.
  std::lock_guard<std::mutex> guard(lock);
  ProfileFile f;
  if (!f.load(path)) return false;
  f.set(section, key, value);
  return f.save(path);
}

}  // namespace quilo
