#include "binl/testshare.h"

namespace quilo::binl {

// Not written yet: nothing is tested.
int test_share(int, const ShareTestInputs&) { return 0; }

}  // namespace quilo::binl
