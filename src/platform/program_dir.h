// Files kept beside the program.
#pragma once

#include <cstddef>
#include <string>

namespace quilo {

// Builds the path of a file beside the executable: the executable's directory, without a
// last component named Debug or Release (any letter case), then "/" and the name.
// An absolute name is used as it is. The result is cut to 259 characters.
// out must hold at least 260 bytes; returns out.
char* program_dir_file(const char* name, char* out, size_t out_size = 260);

// The same rule for a given executable directory (for tests).
std::string program_dir_file_in(const std::string& exe_dir, const std::string& name);

}  // namespace quilo
