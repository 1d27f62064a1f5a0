#include "binl/bm_stylesheet.h"

namespace quilo::binl {

// Not written yet.
int edit_stylesheet(const std::string&, std::string_view, Platform) { return -1; }

}  // namespace quilo::binl
