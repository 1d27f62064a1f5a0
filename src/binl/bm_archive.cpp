/*
 * Reads a 7z archive held in memory through libarchive and writes the regular-file members that
 * match a pattern below a destination directory, then opens the boot-menu loaders so their
 * descriptors stay held. extract_archive checks each member path with safe_components before
 * writing anything, and uses same_bytes to leave files with identical content untouched.
 * unpack_and_hold calls it with the "^BM.*" pattern and kept paths. Only after that succeeds does
 * it open the kHeldLoaders paths, in order.
 */
#include "binl/bm_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "binl/binl_files.h"
#include "platform/log_sink.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace quilo::binl {
namespace {

// Lets unique_ptr free the libarchive reader on every return path of extract_archive.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The member path split into safe components; false when it is absolute or climbs out.
bool safe_components(std::string_view path, std::vector<std::string>* out) {
  out->clear();
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  std::string part;
  // Ends one component: ".." rejects the whole path, while empty parts from doubled separators and
  // "." are dropped, so "BM//./x" gives {"BM", "x"}.
  auto flush = [&]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") out->push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  // The last component is flushed here too, so "a/.." fails; a path made only of separators or "."
  // yields no components and also fails.
  return flush() && !out->empty();
}

bool same_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> old;
  return read_file(path, &old) && old == data;
}

}  // namespace

int extract_archive(std::span<const uint8_t> bytes, const std::string& pattern, bool is_regex,
                    const std::string& dest, bool keep_paths) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return -2;
  const Regex rx(is_regex ? pattern : std::string());
  int matched = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A read error after at least one match counts as an unreadable entry (-3); before any match
    // the archive is treated as unopenable (-2).
    if (r != ARCHIVE_OK) return matched ? -3 : -2;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(e);
    if (!name) continue;
    if (is_regex ? !rx.search(name) : pattern != name) continue;
    ++matched;
    std::vector<std::string> parts;
    if (!safe_components(name, &parts)) return -9;
    std::vector<uint8_t> data;
    const la_int64_t size = archive_entry_size(e);
    // Caps one member at 1 << 28 bytes (256 MiB) before the buffer is sized from the header's
    // value.
    if (size < 0 || size > (1 << 28)) return -3;
    data.resize(static_cast<size_t>(size));
    if (size > 0 && archive_read_data(a.get(), data.data(), data.size()) != size) return -3;
    std::string dir = dest;
    if (keep_paths) {
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir = below(dir, parts[i]);
        if (!make_directories(dir)) return -9;
      }
    }
    const std::string path = below(dir, parts.back());
    if (same_bytes(path, data)) continue;
    if (!write_file(path, data.data(), data.size())) return -9;
  }
  return matched ? 0 : -5;
}

int unpack_and_hold(std::span<const uint8_t> archive, const std::string& root, HeldFiles& held) {
  if (extract_archive(archive, "^BM.*", true, root, true) != 0) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't create %s", "BM components");
    return -9;
  }
  // Every slot is emptied first, so after a failure part way through only the loaders opened so
  // far are held.
  for (auto& h : held) h.reset();
  int code = -10;
  size_t slot = 0;
  for (const char* name : kHeldLoaders) {
    const std::string path = below(root, name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't access %s", path.c_str());
      return code;
    }
    held[slot++] = std::move(fd);
    // The return code follows the loader index: a failure on the third loader returns -12.
    --code;
  }
  return 0;
}

}  // namespace quilo::binl
