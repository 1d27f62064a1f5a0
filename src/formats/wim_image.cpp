/*
 * Implements the WIM functions through wimlib. Every public call opens the file with open_wim,
 * which first runs the one-time library setup, and holds the WIMStruct in a WimPtr so it is freed
 * on every return path. Lookups go through look_up and a directory-tree callback that fills a
 * Found. Extraction goes through extract_flat: wimlib writes into a private ScratchDir inside the
 * destination, then the regular files are renamed out. wim_update_copy copies the source to a
 * temporary file beside dest, decides each item with wim_item_outcome, adds the accepted items in
 * one update, rewrites the temporary WIM in place and renames it over dest.
 */
#include "formats/wim_image.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wimlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "platform/regex.h"
#include "platform/text.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;

// Once per process: paths found without regard to case (as in a Windows image), no messages on
// stderr. Separate WIMStructs may then be used from separate threads.
void init_wimlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    wimlib_global_init(WIMLIB_INIT_FLAG_DEFAULT_CASE_INSENSITIVE);
    wimlib_set_print_errors(false);
  });
}

// Deleter for WimPtr, so the WIMStruct is released with wimlib_free whenever the pointer leaves
// scope, early error returns included.
struct WimFree {
  void operator()(WIMStruct* w) const { wimlib_free(w); }
};
using WimPtr = std::unique_ptr<WIMStruct, WimFree>;

// error is optional everywhere in this file; with a null pointer the text is simply dropped.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Pairs a subject (a path or an action) with wimlib's message for the code, giving text like
// "x.wim: <wimlib message>".
std::string wim_error(const char* what, int code) {
  return strprintf("%s: %s", what, wimlib_get_error_string(static_cast<wimlib_error_code>(code)));
}

// Null with error set when wimlib cannot open the file. flags pass straight through, e.g.
// WIMLIB_OPEN_FLAG_WRITE_ACCESS from wim_update_copy.
WimPtr open_wim(const std::string& path, int flags, std::string* error) {
  init_wimlib();
  WIMStruct* w = nullptr;
  const int rc = wimlib_open_wim(path.c_str(), flags, &w);
  if (rc != 0) {
    set_error(error, wim_error(path.c_str(), rc));
    return nullptr;
  }
  return WimPtr(w);
}

// Reads an image's XML property as a non-negative int, with -1 for absent, blank, non-numeric,
// trailing text, negative or above 0x7fffffff. For example " 9 " gives 9 after trimming, and "9x"
// gives -1.
int property_int(const WIMStruct* w, int image, const char* name) {
  const char* v = wimlib_get_image_property(w, image, name);
  if (!v) return -1;
  const std::string t(trim(v));
  if (t.empty()) return -1;
  char* end = nullptr;
  // errno is cleared so that an overflow reported by strtol is seen, not a stale value.
  errno = 0;
  const long n = strtol(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < 0 || n > 0x7fffffff) return -1;
  return static_cast<int>(n);
}

// Image paths use '/' inside wimlib; ours may use either.
std::string slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
  return s;
}

// A private directory below dir, removed with what it holds.
class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX and creates the directory. On failure path_ stays empty, ok() is
  // false, and errno still holds mkdtemp's reason for the caller's message.
  explicit ScratchDir(const std::string& dir) {
    std::string pattern = dir + "/.quilo-wim-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  // Uses the error_code overload, so a failed cleanup never throws out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Extracts paths of one image into scratch (flat) and moves the files into dest_dir.
bool extract_flat(WIMStruct* w, int image, const std::vector<std::string>& paths, const std::string& dest_dir,
                  std::vector<std::string>* written, std::string* error) {
  ScratchDir scratch(dest_dir);
  if (!scratch.ok()) {
    set_error(error, strprintf("%s: %s", dest_dir.c_str(), strerror(errno)));
    return false;
  }
  std::vector<const char*> p;
  for (const auto& s : paths) p.push_back(s.c_str());
  // With NO_PRESERVE_DIR_STRUCTURE every file lands directly in the scratch root under its own
  // name. Paths from different directories that share a file name therefore share one namespace,
  // which is why wim_extract_matching deduplicates names first.
  const int rc = wimlib_extract_paths(w, image, scratch.path().c_str(), p.data(), p.size(),
                                      WIMLIB_EXTRACT_FLAG_NO_PRESERVE_DIR_STRUCTURE | WIMLIB_EXTRACT_FLAG_NO_ACLS);
  if (rc != 0) {
    set_error(error, wim_error("extracting", rc));
    return false;
  }
  std::error_code ec;
  // Only regular files are moved, and rename replaces a same-named file already in dest_dir. If
  // one rename fails, the files moved so far stay in dest_dir and in written; the rest go away
  // with the scratch directory.
  for (const auto& e : fs::directory_iterator(scratch.path(), ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string to = dest_dir + "/" + e.path().filename().string();
    if (rename(e.path().c_str(), to.c_str()) != 0) {
      set_error(error, strprintf("%s: %s", to.c_str(), strerror(errno)));
      return false;
    }
    if (written) written->push_back(to);
  }
  return true;
}

// Filled by note_entry; present stays false when the callback never ran, i.e. nothing exists at
// the path.
struct Found {
  bool present = false;
  uint32_t attributes = 0;
  uint64_t size = 0;
};

int note_entry(const struct wimlib_dir_entry* e, void* ctx) {
  auto* f = static_cast<Found*>(ctx);
  f->present = true;
  f->attributes = e->attributes;
  f->size = e->streams[0].resource.uncompressed_size;
  return 0;
}

// What image `image` holds at path (none when nothing is there; an error otherwise).
bool look_up(WIMStruct* w, int image, const std::string& path, Found* out, std::string* error) {
  *out = Found{};
  // Flags 0 (not recursive) make wimlib report only the entry at path itself, so note_entry runs
  // at most once.
  const int rc = wimlib_iterate_dir_tree(w, image, path.c_str(), 0, note_entry, out);
  // A missing path is success with present false, which lets callers tell an absent entry from an
  // unreadable WIM.
  if (rc == 0 || rc == WIMLIB_ERR_PATH_DOES_NOT_EXIST) return true;
  set_error(error, wim_error(path.c_str(), rc));
  return false;
}

// Directories and reparse points are excluded; every other entry counts as a plain file.
bool is_plain_file(uint32_t attributes) {
  return (attributes & (WIMLIB_FILE_ATTRIBUTE_DIRECTORY | WIMLIB_FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Compares in 64 KiB blocks, and an unopenable file counts as different. Two 70000-byte files read
// 65536 bytes each, then 4464 each; that short equal block ends the loop with true. Files of
// different length differ in gcount on some round.
bool same_file_bytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    if (na < static_cast<std::streamsize>(ba.size())) return true;  // both ended here
  }
}

}  // namespace

std::optional<WimInfo> read_wim_info(const std::string& path, std::string* error) {
  WimPtr w = open_wim(path, 0, error);
  if (!w) return std::nullopt;
  struct wimlib_wim_info wi {};
  const int rc = wimlib_get_wim_info(w.get(), &wi);
  if (rc != 0) {
    set_error(error, wim_error(path.c_str(), rc));
    return std::nullopt;
  }
  WimInfo info;
  info.boot_index = wi.boot_index;
  // wimlib numbers images from 1, so image i is stored at images[i - 1].
  for (int i = 1; i <= static_cast<int>(wi.image_count); ++i) {
    WimImageInfo img;
    if (const char* n = wimlib_get_image_property(w.get(), i, "NAME")) img.name = n;
    img.arch = property_int(w.get(), i, "WINDOWS/ARCH");
    img.major = property_int(w.get(), i, "WINDOWS/VERSION/MAJOR");
    img.minor = property_int(w.get(), i, "WINDOWS/VERSION/MINOR");
    info.images.push_back(std::move(img));
  }
  return info;
}

// ARCH 0, 9 and 6 map to the x86, x64 and IA64 bits. Any other value, including -1 for an absent
// property, gives 0.
uint32_t processor_bit(int arch) { return arch == 0 ? kProcX86 : arch == 9 ? kProcX64 : arch == 6 ? kProcIa64 : 0; }

uint32_t wim_boot_processor(const std::string& path) {
  const auto info = read_wim_info(path);
  // boot_index is 1-based. 0 (no boot image) or a value past the image list returns 0 instead of
  // indexing out of range.
  if (!info || info->boot_index == 0 || info->boot_index > info->images.size()) return 0;
  return processor_bit(info->images[info->boot_index - 1].arch);
}

// Example: "2\windows\boot\pxe\pxeboot.n12" gives index text "2", image 2 and path
// "/windows/boot/pxe/pxeboot.n12", which is found without regard to case.
std::optional<std::string> wim_extract_item(const std::string& wim, std::string_view item_path,
                                            const std::string& dest_dir, std::string* error) {
  const size_t sep = item_path.find_first_of("\\/");
  const std::string index_text(item_path.substr(0, sep));
  char* end = nullptr;
  const long image = strtol(index_text.c_str(), &end, 10);
  // Rejects an item with no separator, an empty or non-numeric index such as "x\a", or an index
  // outside 1..65535.
  if (sep == std::string_view::npos || index_text.empty() || *end != '\0' || image < 1 || image > 0xffff) {
    set_error(error, strprintf("%.*s: no image index", static_cast<int>(item_path.size()), item_path.data()));
    return std::nullopt;
  }
  WimPtr w = open_wim(wim, 0, error);
  if (!w) return std::nullopt;
  // substr(sep) keeps the separator itself, so the path handed to wimlib starts at the image root.
  const std::string path = slashes(item_path.substr(sep));
  Found f;
  if (!look_up(w.get(), static_cast<int>(image), path, &f, error)) return std::nullopt;
  if (!f.present || !is_plain_file(f.attributes)) {
    set_error(error, strprintf("%.*s: no such file in %s", static_cast<int>(item_path.size()), item_path.data(),
                               wim.c_str()));
    return std::nullopt;
  }
  std::vector<std::string> written;
  if (!extract_flat(w.get(), static_cast<int>(image), {path}, dest_dir, &written, error)) return std::nullopt;
  // extract_flat moves whatever regular files appear, so exactly one written path confirms that
  // the requested file arrived.
  if (written.size() != 1) {
    set_error(error, "extracting: no file written");
    return std::nullopt;
  }
  return written[0];
}

namespace {
// State for one image's walk. names is shared by all images, so a name claimed in image 1 blocks
// the same name in image 2.
struct MatchWalk {
  const Regex* re;
  int image;
  std::set<std::string>* names;  // lower-case names already taken
  std::vector<std::string> paths;
};

int match_entry(const struct wimlib_dir_entry* e, void* ctx) {
  auto* m = static_cast<MatchWalk*>(ctx);
  if (!is_plain_file(e->attributes) || !e->full_path || !e->filename) return 0;
  // Builds the item-path form the pattern is written against: image 3 and "/sources/boot.wim" give
  // "3\sources\boot.wim".
  std::string item = std::to_string(m->image) + e->full_path;
  for (char& c : item)
    if (c == '/') c = '\\';
  if (!m->re->search(item)) return 0;
  std::string lower = e->filename;
  // The first entry to claim a lower-cased file name wins; later same-named entries are skipped
  // because extraction flattens directories into one folder.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (m->names->insert(lower).second) m->paths.push_back(e->full_path);
  return 0;
}
}  // namespace

std::vector<std::string> wim_extract_matching(const std::string& wim, std::string_view pattern,
                                              const std::string& dest_dir, std::string* error) {
  std::vector<std::string> written;
  Regex re("(?i)" + std::string(pattern));
  if (!re.valid()) {
    set_error(error, "pattern: " + re.error());
    return written;
  }
  WimPtr w = open_wim(wim, 0, error);
  if (!w) return written;
  struct wimlib_wim_info wi {};
  if (const int rc = wimlib_get_wim_info(w.get(), &wi); rc != 0) {
    set_error(error, wim_error(wim.c_str(), rc));
    return written;
  }
  std::set<std::string> names;
  // Images are walked in ascending order, so lower indices claim names first.
  for (int image = 1; image <= static_cast<int>(wi.image_count); ++image) {
    MatchWalk m{&re, image, &names, {}};
    const int rc = wimlib_iterate_dir_tree(w.get(), image, "/", WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE,
                                           match_entry, &m);
    if (rc != 0) {
      set_error(error, wim_error(wim.c_str(), rc));
      // On a walk or extraction failure the result is empty, although files from earlier images
      // may already sit in dest_dir.
      return {};
    }
    if (!m.paths.empty() && !extract_flat(w.get(), image, m.paths, dest_dir, &written, error)) return {};
  }
  // Nothing matching is reported through error, yet the return value is the same empty list as on
  // failure.
  if (written.empty()) set_error(error, strprintf("nothing in %s matches", wim.c_str()));
  return written;
}

// Examples: an image file of 10 bytes and an item of 10 bytes with same_bytes true give kDeclined.
// A 12-byte item gives kUpdated without calling same_bytes. An empty same_bytes function with
// equal sizes also gives kUpdated.
WimItemOutcome wim_item_outcome(const WimPathState& in_image, bool item_directory, uint64_t item_size,
                                const std::function<bool()>& same_bytes) {
  if (!in_image.present) return WimItemOutcome::kAdded;
  if (in_image.directory || item_directory) return WimItemOutcome::kDeclined;
  if (in_image.size == item_size && same_bytes && same_bytes()) return WimItemOutcome::kDeclined;
  return WimItemOutcome::kUpdated;
}

bool wim_update_copy(const std::string& source, const std::string& dest, int image,
                     const std::vector<WimUpdateItem>& items, std::vector<WimItemOutcome>* outcomes,
                     std::string* error) {
  if (outcomes) outcomes->clear();
  // The temporary file sits beside dest, so the final rename stays in one directory.
  const std::string temp = dest + ".quilo-new";
  std::error_code ec;
  fs::remove(temp, ec);
  if (!fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec)) {
    set_error(error, strprintf("copying %s: %s", source.c_str(), ec.message().c_str()));
    return false;
  }
  // Unlinks temp on every early return; keep is set only after the rename succeeds. w is declared
  // after guard, so the WIMStruct is freed before the unlink runs.
  struct RemoveTemp {
    const std::string& path;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) unlink(path.c_str());
    }
  } guard{temp};
  struct stat st {};
  // Adds owner write permission to the copy, which may carry a read-only mode from the source,
  // before wimlib opens it for writing.
  if (stat(temp.c_str(), &st) != 0 || chmod(temp.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    set_error(error, strprintf("%s: %s", temp.c_str(), strerror(errno)));
    return false;
  }
  WimPtr w = open_wim(temp, WIMLIB_OPEN_FLAG_WRITE_ACCESS, error);
  if (!w) return false;

  std::vector<WimItemOutcome> result;
  std::vector<std::string> sources, targets;
  for (const auto& it : items) {
    const std::string target = slashes(it.image_path);
    Found f;
    if (!look_up(w.get(), image, target, &f, error)) return false;
    struct stat ss {};
    if (stat(it.source.c_str(), &ss) != 0) {
      set_error(error, strprintf("%s: %s", it.source.c_str(), strerror(errno)));
      return false;
    }
    // Anything present that is not a plain file counts as a directory, reparse points included.
    const WimPathState state{f.present, f.present && !is_plain_file(f.attributes), f.size};
    // Extracts the existing entry into a scratch directory beside dest and compares the bytes. Any
    // failure counts as different and so yields kUpdated. It runs only for files of equal size.
    auto same = [&]() {
      ScratchDir scratch(fs::path(dest).parent_path().string());
      std::vector<std::string> out;
      if (!scratch.ok() || !extract_flat(w.get(), image, {target}, scratch.path(), &out, nullptr) || out.size() != 1)
        return false;
      return same_file_bytes(out[0], it.source);
    };
    const auto o = wim_item_outcome(state, it.directory, static_cast<uint64_t>(ss.st_size), same);
    result.push_back(o);
    // Declined items leave the image untouched but still get their outcome, so outcomes matches
    // items one for one.
    if (o == WimItemOutcome::kDeclined) continue;
    sources.push_back(it.source);
    targets.push_back(target);
  }
  if (!sources.empty()) {
    // sources and targets own the strings whose data() the commands point at; they must outlive
    // wimlib_update_image. memset zeroes every field not set here.
    std::vector<wimlib_update_command> cmds(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      std::memset(&cmds[i], 0, sizeof cmds[i]);
      cmds[i].op = WIMLIB_UPDATE_OP_ADD;
      cmds[i].add.fs_source_path = sources[i].data();
      cmds[i].add.wim_target_path = targets[i].data();
      cmds[i].add.config_file = nullptr;
      cmds[i].add.add_flags = WIMLIB_ADD_FLAG_NO_ACLS;
    }
    if (const int rc = wimlib_update_image(w.get(), image, cmds.data(), cmds.size(), 0); rc != 0) {
      set_error(error, wim_error("updating the image", rc));
      return false;
    }
    // Rewrites the opened temporary WIM in place rather than to a new path.
    if (const int rc = wimlib_overwrite(w.get(), 0, 0); rc != 0) {
      set_error(error, wim_error("writing the image", rc));
      return false;
    }
  }
  // Frees the WIMStruct, closing the temporary file, before it is renamed.
  w.reset();
  // When every item was declined, the unchanged copy is still renamed into place.
  if (rename(temp.c_str(), dest.c_str()) != 0) {
    set_error(error, strprintf("%s: %s", dest.c_str(), strerror(errno)));
    return false;
  }
  guard.keep = true;
  if (outcomes) *outcomes = std::move(result);
  return true;
}

}  // namespace quilo
