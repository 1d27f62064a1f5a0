/*
 * Body of the BINL service thread. After a 3-second delay it raises the meeting's in_progress
 * count, gathers the inputs from the settings, the host and the profile, runs binl_prepare,
 * applies the outcome to the DHCP boot tables and lowers the count again. It then idles until the
 * service stops, and releases the NIC database and the held loaders. binl_ready_flag is 0 only
 * from a successful database load until the stop.
 */
#include "binl/binl_service.h"

#include <chrono>
#include <thread>

#include "binl/binl_run.h"
#include "binl/nic_database.h"
#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "meet/binl_meeting.h"
#include "platform/host.h"
#include "platform/profile.h"

namespace quilo::binl {
namespace {

int boot_manager_mode() {
  const auto v = profile_read(settings_file_path(), "DHCP", "DHCP_BINL_BM_Mode");
  // Only a single character counts: "2" gives 2, while "12", "4" or a missing key give 1.
  const int m = v && v->size() == 1 ? (*v)[0] - '0' : 1;
  return m >= 1 && m <= 3 ? m : 1;
}

std::string root_directory(const GlobalSettings& g) {
  std::string root = field_text(g.working_directory);
  if (root.empty()) root = field_text(g.TFTP_RootDirectory);
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root;
}

void wait_for_stop() {
  Event* stop = service_wake_event(kSlotBinl);
  // With a wake event it waits up to 1 s per check of service_running; without one it polls every
  // 100 ms.
  while (service_running(kSlotBinl)) {
    if (stop) {
      stop->wait(1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

std::atomic<int>& binl_ready_flag() {
  static std::atomic<int> flag{1};
  return flag;
}

void binl_service_thread() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  binl_meeting().in_progress.fetch_add(1);
  RunInputs in;
  settings_read([&](const GlobalSettings& g) {
    in.root = root_directory(g);
    in.tftp_enabled = (static_cast<uint32_t>(g.QUILO_Services) & kBitTftp) != 0;
  });
  in.computer = computer_name();
  in.temp_dir = temp_directory();
  in.bm_mode = boot_manager_mode();
  in.archive = embedded_bm_archive();
  HeldFiles held;
  RunOutcome outcome;
  const bool prepared = binl_prepare(in, held, &outcome) == 0;
  // A run that aborted still marks the EFI slots whose boot manager it found unusable.
  dhcp_update_boot_tables([&](dhcp::BootFileEntry* boot, dhcp::BootFileEntry* option67) {
    if (prepared) refresh_boot_tables(in.root, boot, option67);
    clear_missing_slots(outcome, boot);
  });
  // A run whose database did not load leaves the flag at 1, so network-card requests stay
  // unanswered.
  if (outcome.database_loaded) binl_ready_flag().store(0);
  // Lowered after an abort too, so that DHCP answers again while the thread idles.
  binl_meeting().in_progress.fetch_sub(1);
  wait_for_stop();
  // The flag returns to 1 before the database is released.
  binl_ready_flag().store(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release_driver_database();
  for (auto& h : held) h.reset();
  log_line(kLogNotable, "Thread Inf: BINL thread ends here\n");
}

}  // namespace quilo::binl
