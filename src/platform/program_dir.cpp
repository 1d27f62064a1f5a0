// Files beside the executable.
#include "platform/program_dir.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/host.h"

namespace quilo {

std::string program_dir_file_in(const std::string& exe_dir, const std::string& name) {
  std::string path;
  // An absolute name skips the directory rules but is still cut to 259 characters.
  if (!name.empty() && name[0] == '/') {
    path = name;
  } else {
    std::string dir = exe_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // A build tree's configuration folder is not where the files live.
    if (strcasecmp(last.c_str(), "Debug") == 0 || strcasecmp(last.c_str(), "Release") == 0)
      dir.resize(slash == std::string::npos ? 0 : slash);
    // The root is cleared so that "/" and "x.ini" give "/x.ini" rather than "//x.ini".
    if (dir == "/") dir.clear();
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/').append(name);
  }
  if (path.size() > 259) path.resize(259);
  return path;
}

char* program_dir_file(const char* name, char* out, size_t out_size) {
  if (!out || out_size == 0) return out;
  std::string exe = executable_path();
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  // An executable at "/prog" leaves an empty directory, which becomes "/".
  if (dir.empty()) dir.push_back('/');
  std::string path = program_dir_file_in(dir, name ? name : "");
  size_t n = std::min(path.size(), out_size - 1);
  std::memcpy(out, path.data(), n);
  out[n] = '\0';
  return out;
}

}  // namespace quilo
