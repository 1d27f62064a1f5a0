// Cabinets (.cab and the compressed single files .EX_, .N1_, .SY_, .in_) through libmspack.
#pragma once

#include <string>
#include <string_view>

namespace quilo {

// Takes the file named wanted (compared without regard to case) out of the cabinet or
// compressed file at archive_path into dest_path (replaced when it exists), with the date and
// time the cabinet stores for it (read as local time). False, with the reason in words in
// *error, when the archive cannot be read or holds no such file; nothing is left at dest_path
// then.
bool extract_cabinet_file(const std::string& archive_path, std::string_view wanted,
                          const std::string& dest_path, std::string* error = nullptr);

}  // namespace quilo
