// Paths of a session: the virtual path a client sees (starting at "/", its account's root)
// and the file-system path below the account's root that it stands for.
#pragma once

#include <string>
#include <string_view>

namespace quilo::ftp {

// Paths longer than this are refused.
inline constexpr size_t kMaxPath = 260;

// The virtual path of a command argument: absolute when it starts with "/" (or "\"), else
// below the current directory; normalised with ".." clamped at "/" (a client cannot climb
// above its root, and "cd .." at "/" stays there).
std::string virtual_path(std::string_view current_directory, std::string_view argument);

struct FilePath {
  bool ok = false;      // resolvable: short enough and inside the root
  bool exists = false;  // ok and the path exists
  std::string path;     // the POSIX path below the root
  std::string virt;     // the normalised virtual path
};

// Resolves an argument against the session's current directory and its account's root,
// matching names without regard to case and refusing what leaves the root, through symbolic
// links too.
FilePath resolve_path(const std::string& root, std::string_view current_directory,
                      std::string_view argument);

}  // namespace quilo::ftp
