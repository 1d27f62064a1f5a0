// Names below a root: the system's records and its clients use '\'-separated names and
// expect a file system that ignores letter case (\Boot\BCD, boot\bcd and BOOT\BCD are one
// file). This layer turns such a name into a POSIX path, resolving each component without
// regard to case, and tells whether the result stays inside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilo {

struct ResolvedPath {
  std::string path;      // POSIX path (root + resolved components)
  bool exists = false;   // the whole path exists
  bool inside = true;    // after following symbolic links, the path stays inside the root
};

// Resolves name (components separated by '\' or '/'; "." components skipped, ".." refused
// as outside) below root. Each existing component is matched exactly first, then without
// regard to case; components that do not exist keep their spelling, so that a new file can
// be created under its requested name. With a name that is absolute ("/..."), the name is
// taken below the root as well.
ResolvedPath resolve_below_root(const std::string& root, std::string_view name);

// What a ".." does when nothing is left before it to remove.
enum class AboveRoot {
  kClamp,   // it stays at the start: "cd .." at "/" leaves "/"
  kRefuse,  // the whole path is refused
};

// Resolves "." and ".." by text alone, the one rule every service uses before it looks at the
// file system. '/' and '\' both separate components; empty and "." components go; ".."
// removes the component before it, or does what policy says when there is none. The result
// joins the components left with '/', starts with '/' when path starts with '/' or '\', never
// ends with '/', and is "/" when nothing is left. Nothing only with AboveRoot::kRefuse.
std::optional<std::string> normalize_dot_segments(std::string_view path, AboveRoot policy);

// True when path (which may not exist yet) lies inside root once symbolic links of its
// existing part are followed.
bool path_inside_root(const std::string& root, const std::string& path);

// Forgets cached directory listings (after a directory was changed by this process).
void path_cache_clear();

}  // namespace quilo
