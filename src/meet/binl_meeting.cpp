/*
 * Holds the one shared BINL meeting record and passes boot-table updates to whatever function the
 * DHCP side registered, if any.
 */
#include "meet/binl_meeting.h"

namespace quilo {

BinlMeeting& binl_meeting() {
  static BinlMeeting m;
  return m;
}

void dhcp_update_boot_tables(
    const std::function<void(dhcp::BootFileEntry* boot_files, dhcp::BootFileEntry* option67)>& f) {
  // One atomic load, so the pointer tested for null is the same one called.
  if (auto update = binl_meeting().update_boot_tables.load()) update(f);
}

}  // namespace quilo
