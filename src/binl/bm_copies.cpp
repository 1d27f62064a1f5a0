#include "binl/bm_copies.h"

namespace quilo::binl {

// Not written yet: no copies are kept, nothing changes.
bool bm_copy_maintenance(const std::string&, int) { return false; }
int deploy_from_wds_asset(const std::string&, const std::string&, bool) { return 0; }

}  // namespace quilo::binl
