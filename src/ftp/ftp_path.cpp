#include "ftp/ftp_path.h"

#include <vector>

#include "platform/path_layer.h"

namespace quilo::ftp {

std::string normalize_path(std::string_view path) {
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

std::string virtual_path(std::string_view current_directory, std::string_view argument) {
  if (!argument.empty() && (argument.front() == '/' || argument.front() == '\\'))
    return normalize_path(argument);
  std::string joined(current_directory.empty() ? std::string_view("/") : current_directory);
  joined += '/';
  joined += argument;
  std::string v = normalize_path(joined);
  if (v.front() != '/') v.insert(v.begin(), '/');
  return v;
}

FilePath resolve_path(const std::string& root, std::string_view current_directory,
                      std::string_view argument) {
  FilePath r;
  r.virt = virtual_path(current_directory, argument);
  if (r.virt.size() > kMaxPath) return r;
  ResolvedPath rp = resolve_below_root(root, r.virt);
  if (rp.path.size() > kMaxPath || !rp.inside) return r;
  r.ok = true;
  r.exists = rp.exists;
  r.path = std::move(rp.path);
  return r;
}

}  // namespace quilo::ftp
