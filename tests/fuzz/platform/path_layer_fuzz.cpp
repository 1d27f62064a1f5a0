// Names from outside resolved below a root that holds links out of it: a result that
// claims to be inside must really be inside.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host.h"
#include "platform/path_layer.h"

namespace {

// Built once per process by the static in the fuzz entry, then removed with its base at exit. The
// root holds six links: one to "/", one to its parent, one to the sibling directory beside it, one
// to its own "sub", one to a path that does not exist and one to itself.
struct Tree {
  std::string base, root, real_root;

  Tree() {
    std::string pattern = quilo::temp_directory() + "/quilo-fuzz-path-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    base = pattern;
    root = base + "/root";
    for (const char* d : {"", "/Boot", "/sub", "/sub/Deep"}) mkdir((root + d).c_str(), 0755);
    // With no slash this makes "rootX" beside root, so its path begins with root's path; a plain
    // prefix test would count "X/secret" as inside, and the "sib" link leads there.
    mkdir((root + "X").c_str(), 0755);
    for (const char* f : {"/Boot/BCD", "/sub/Deep/file.TXT", "X/secret"}) {
      int fd = open((root + f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    if (symlink("/", (root + "/esc").c_str()) != 0 ||
        symlink("..", (root + "/up").c_str()) != 0 ||
        symlink("../rootX", (root + "/sib").c_str()) != 0 ||
        symlink("sub", (root + "/inner").c_str()) != 0 ||
        symlink("/nonexistent-quilo-fuzz/x", (root + "/dangling").c_str()) != 0 ||
        symlink("loop", (root + "/loop").c_str()) != 0)
      abort();
    // The checks compare realpath results, so the root is resolved too, in case the temporary
    // directory itself lies under a link.
    char buf[PATH_MAX];
    if (!realpath(root.c_str(), buf)) abort();
    real_root = buf;
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

// A prefix counts only when followed by '/', so "/t/root" holds "/t/root/a" but not "/t/rootX".
bool below(const std::string& real_root, const std::string& real) {
  return real == real_root ||
         (real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
          real[real_root.size()] == '/');
}

// Where the existing part of path really is (empty when it cannot be resolved).
std::string real_existing_part(std::string path) {
  struct stat st{};
  // lstat sees a link itself, so a dangling or looping link stops the trimming; realpath then
  // fails on it and the result is empty, which the caller treats as an escape.
  while (lstat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    // Trimming stops before "/" and returns empty.
    if (slash == std::string::npos || slash == 0) return std::string();
    path.resize(slash);
  }
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  // Inputs over 512 bytes are skipped.
  if (size > 512) return 0;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  quilo::ResolvedPath r = quilo::resolve_below_root(tree.root, name);
  // Only results that claim to be inside are checked.
  if (!r.inside) return 0;
  // First a textual check against root as given, before any link is followed.
  if (r.path.compare(0, tree.root.size(), tree.root) != 0) abort();
  std::string real = real_existing_part(r.path);
  if (real.empty() || !below(tree.real_root, real)) abort();
  // An existing result must resolve, links and all, below the real root.
  if (r.exists) {
    char buf[PATH_MAX];
    if (!realpath(r.path.c_str(), buf) || !below(tree.real_root, buf)) abort();
  }
  if (!quilo::path_inside_root(tree.root, r.path)) abort();
  return 0;
}
