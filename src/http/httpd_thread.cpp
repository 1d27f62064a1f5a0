// The HTTP service thread: starts the server with the current settings and keeps it until the
// slot is stopped.
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "http/http_register.h"
#include "http/http_server.h"
#include "platform/clock.h"

namespace quilo {

namespace {

constexpr uint32_t kClientIdleTimeoutMs = 10000;
constexpr int kStartDelayMs = 1500;

// The served directory: HTTP_RootDir; empty means the working directory, and a relative
// name is taken below it, since every service works in that directory.
std::string http_root(const GlobalSettings& s) {
  std::string root = s.HTTP_RootDir;
  std::string work = s.working_directory;
  if (root.empty()) return work;
  if (root[0] != '/' && !work.empty()) return work + (work.back() == '/' ? "" : "/") + root;
  return root;
}

// Waits on the slot's wake event for at most ms; false when the slot was stopped.
bool wait_running(Event* wake, int ms) {
  uint64_t end = monotonic_ms() + uint64_t(ms);
  while (service_running(kSlotHttp)) {
    uint64_t now = monotonic_ms();
    if (ms >= 0 && now >= end) return true;
    int left = ms < 0 ? -1 : int(end - now);
    if (wake) wake->wait(left);
    else sleep_ms(left < 0 || left > 100 ? 100 : left);
  }
  return false;
}

}  // namespace

void httpd_thread() {
  Event* wake = service_wake_event(kSlotHttp);
  if (wait_running(wake, kStartDelayMs)) {
    GlobalSettings s = settings_snapshot();
    auto server = std::make_unique<CHTTPServer>();
    server->set_flags(s.HTTP_AllowFileBrowsing != 0, s.HTTP_TruncateGETFileName64 != 0);
    server->set_local_ip_text(s.HTTP_LocalIP);
    uint32_t bind = s.HTTP_LocalIP[0] ? inet_addr(s.HTTP_LocalIP) : 0;
    if (!server->Start(bind, http_root(s), s.HTTP_DefaultPage, uint16_t(s.HTTP_Port),
                       kClientIdleTimeoutMs)) {
      set_service_running(kSlotHttp, false);
    } else {
      wait_running(wake, -1);
      server.reset();
      sleep_ms(50);
    }
  }
  debug_trace("Thread Inf: HTTP thread ends here\n");
}



}  // namespace quilo
