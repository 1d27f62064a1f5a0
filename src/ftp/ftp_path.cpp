/*
 * Turns a command argument into the client's virtual path and then into a file-system path below
 * the account's root. virtual_path does the joining and the ".." clamping, and resolve_path adds
 * the length and containment checks and reports whether the target exists.
 */
#include "ftp/ftp_path.h"

#include <utility>

#include "platform/path_layer.h"

namespace quilo::ftp {

std::string virtual_path(std::string_view current_directory, std::string_view argument) {
  // With ".." clamped there is always a result.
  if (!argument.empty() && (argument.front() == '/' || argument.front() == '\\'))
    return *normalize_dot_segments(argument, AboveRoot::kClamp);
  // An empty current directory counts as "/". For example, cwd "/a" with "../../b" gives
  // "/a/../../b", which is clamped to "/b".
  std::string joined(current_directory.empty() ? std::string_view("/") : current_directory);
  joined += '/';
  joined += argument;
  std::string v = *normalize_dot_segments(joined, AboveRoot::kClamp);
  if (v.front() != '/') v.insert(v.begin(), '/');
  return v;
}

FilePath resolve_path(const std::string& root, std::string_view current_directory,
                      std::string_view argument) {
  FilePath r;
  r.virt = virtual_path(current_directory, argument);
  // On any refusal, r comes back with ok and exists false and path empty, but virt stays set.
  if (r.virt.size() > kMaxPath) return r;
  ResolvedPath rp = resolve_below_root(root, r.virt);
  if (rp.path.size() > kMaxPath || !rp.inside) return r;
  r.ok = true;
  r.exists = rp.exists;
  r.path = std::move(rp.path);
  return r;
}

}  // namespace quilo::ftp
