// A request datagram from outside through the request check and the option negotiation,
// resolved below a real root that holds links out of it. Properties: at levels 1 to 3 a
// request that passes never names anything outside the root; the OACK fits its buffer and
// the negotiated values stay in their ranges.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/path_layer.h"
#include "platform/temp_dir.h"
#include "tftp/tftp_options.h"
#include "tftp/tftp_request.h"

namespace {

struct Tree {
  quilo::test::TempDir dir;
  std::string base, root, real_root;
  Tree() {
    if (dir.path().empty()) abort();
    base = dir.path();
    root = base + "/root";
    for (const char* d : {"", "/Boot", "/sub"}) mkdir((root + d).c_str(), 0755);
    mkdir((base + "/outside").c_str(), 0755);
    if (symlink("/", (root + "/esc").c_str()) != 0 || symlink("..", (root + "/up").c_str()) != 0 ||
        symlink("sub", (root + "/inner").c_str()) != 0)
      abort();
    char buf[PATH_MAX];
    if (!realpath(root.c_str(), buf)) abort();
    real_root = buf;
  }
};

// Where the existing part of a path really is.
std::string real_existing_part(std::string path) {
  struct stat st {};
  while (lstat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.resize(slash);
  }
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool below(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  if (size < 2) return 0;
  using namespace quilo::tftp;
  RequestSettings s;
  uint8_t a = data[0], b = data[1];
  s.security_level = a & 3;
  s.translate_unix_names = a & 4;
  s.backslash_virtual_root = a & 8;
  s.pxe_compatibility = a & 16;
  s.negotiate_options = !(a & 32);
  s.port_option = a & 64;
  s.limit_blksize = (a & 128) ? 0 : 1468;
  s.limit_windowsize = b & 0x7F;
  s.working_directory = tree.root;
  RequestBuffer req;
  req.assign(std::span<const uint8_t>(data + 2, size - 2));

  quilo::LogList log;
  RequestCheck r = check_tftp_request(
      req, s,
      [&](const std::string& name) {
        quilo::ResolvedPath p = quilo::resolve_below_root(tree.root, name);
        FileLookup f;
        f.path = p.path;
        f.inside = p.inside;
        f.exists = p.exists;
        return f;
      },
      &log);
  if (!r.ok) {
    if (r.error_code != kErrNotFound && r.error_code != kErrAccess && r.error_code != kErrIllegalOp) abort();
    return 0;
  }
  if (s.security_level >= 1) {
    if (!r.file.inside) abort();
    std::string real = real_existing_part(r.file.path);
    if (!below(tree.real_root, real)) abort();
  }
  NegotiationInput in{r.opcode == kRrq, 123456789, 4242};
  Negotiated n = negotiate_options(req, r.options_at, s, in, &log);
  if (n.oack.size() > kReplyBuffer) abort();
  if (n.blksize < 8 || n.blksize > kMaxBlksize) abort();
  if (n.window < 1 || n.window > 64) abort();
  if (n.timeout < 1 || n.timeout > 255) abort();
  if (s.pxe_compatibility && (n.blksize != 512 || n.window != 1)) abort();
  return 0;
}
