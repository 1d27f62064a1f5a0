#include "dhcp/binl_meeting.h"

namespace quilo {

BinlMeeting& binl_meeting() {
  static BinlMeeting m;
  return m;
}

}  // namespace quilo
