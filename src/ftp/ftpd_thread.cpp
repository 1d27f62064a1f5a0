/*
 * Runs the FTP service slot: after a short start delay it reads a settings snapshot, builds a
 * server with an anonymous account and up to three named accounts, starts listening, then blocks
 * until the slot is stopped. Callbacks on the server turn server, account and client events into
 * log lines, error boxes and console records. On stop the accounts it made are removed before
 * listening ends and the server is destroyed; if no account could be made or listening fails, the
 * slot is marked not running instead.
 */
#include "ftp/ftpd_thread.h"

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "ftp/ftp_events.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "platform/clock.h"

namespace quilo {
namespace ftp {

// Empty and absolute settings come back unchanged, as does any setting when no working directory
// is known; a relative one is joined with exactly one slash, so "pub" under "/srv" or "/srv/" both
// give "/srv/pub".
std::string root_directory(const std::string& setting, const std::string& work) {
  if (setting.empty() || setting[0] == '/' || work.empty()) return setting;
  return work + (work.back() == '/' ? "" : "/") + setting;
}

namespace {

constexpr int kStartDelayMs = 1500;

// Waits on the slot's wake event for at most ms (-1: until stopped); false once stopped.
bool wait_running(Event* wake, int ms) {
  // For a negative ms the end time is not used, so the loop only ends when the slot stops, and the
  // result is then false.
  const uint64_t end = monotonic_ms() + uint64_t(ms < 0 ? 0 : ms);
  while (service_running(kSlotFtp)) {
    const uint64_t now = monotonic_ms();
    if (ms >= 0 && now >= end) return true;
    const int left = ms < 0 ? -1 : int(end - now);
    // Without a wake event it sleeps in steps of at most 100 ms, so a stop is noticed within about
    // that time, also during an endless wait.
    if (wake) wake->wait(left);
    else sleep_ms(left < 0 || left > 100 ? 100 : left);
  }
  return false;
}

void install_loggers(CFtpServer& server, const ServerEventInfo& info) {
  // Each callback keeps its own copy of info, so a later change to info only shows after the
  // loggers are installed again.
  server.on_server_event = [info](int code, const std::string& detail) {
    ServerEventInfo i = info;
    i.detail = detail;
    std::string report;
    const std::string line = server_event_line(code, i, &report);
    if (!line.empty()) log_line(kLogFailure, "%s", line.c_str());
    if (!report.empty()) log_error_box("%s", report.c_str());
  };
  server.on_account_event = [](int code, const std::string& name, const std::string& text) {
    const std::string line = account_event_line(code, name, text);
    if (!line.empty()) log_line(kLogFailure, "%s", line.c_str());
  };
  server.on_client_event = [](int code, const ClientInfo& client, const std::string& text) {
    const ClientEventTexts t = client_event_texts(code, client, text);
    if (!t.log.empty()) log_line(kLogFailure, "%s", t.log.c_str());
    // Client events meant for the console are packed into a fixed-size record with the client's
    // address and sent as an FTP entry message.
    if (t.console) {
      uint8_t record[kConsoleRecordSize];
      build_console_record(client.address, t.text, t.status, record);
      console_send(kMsgFtpEntry, record, sizeof record, false);
    }
  };
}

}  // namespace
}  // namespace ftp

void ftpd_thread() {
  Event* wake = service_wake_event(kSlotFtp);
  // The start delay doubles as a check: if the slot is stopped during it, nothing is built and the
  // thread ends.
  if (ftp::wait_running(wake, ftp::kStartDelayMs)) {
    const GlobalSettings s = settings_snapshot();
    const std::string work = s.working_directory;
    const std::string anonymous_root = ftp::root_directory(s.FTP_AnonymousRootDirectory, work);
    const std::string named_root = ftp::root_directory(s.FTP_RegiteredRootDirectory, work);
    auto server = std::make_unique<CFtpServer>();

    ftp::ServerEventInfo info;
    // The text "INADDR_ANY" matches the bind value 0 used below when no local address is set.
    info.bind_address = s.FTP_LocalIP[0] ? std::string(s.FTP_LocalIP) : std::string("INADDR_ANY");
    info.port = s.FTP_Port;
    // Installed before the server is configured so any event raised during setup already has a
    // handler; installed again once the roots are known.
    ftp::install_loggers(*server, info);
    // The second argument is the width of the range, not its top: ports 50000 to 50100 give
    // (50000, 100).
    server->SetDataPortRange(s.FTP_LowestDataPort, s.FTP_HighestDataPort - s.FTP_LowestDataPort);

    // Slot 0 holds the anonymous name and slots 1 to 3 the named users that were created; exactly
    // these names are removed at stop.
    std::string names[4];
    bool anonymous = false, named = false;
    if (s.FTP_Anonymous == 1 &&
        server->CreateAccount(ftp::kAnonymousName, "", anonymous_root, ftp::kAnonymousRights)) {
      names[0] = ftp::kAnonymousName;
      anonymous = true;
    }
    const char* users[3][2] = {{s.FTP_Usr1Name, s.FTP_Usr1Pass},
                               {s.FTP_Usr2Name, s.FTP_Usr2Pass},
                               {s.FTP_Usr3Name, s.FTP_Usr3Pass}};
    for (int i = 0; i < 3; ++i) {
      // A user is created only when both its name and its password are non-empty.
      if (!users[i][0][0] || !users[i][1][0]) continue;
      if (server->CreateAccount(users[i][0], users[i][1], named_root, ftp::kAllRights)) {
        names[i + 1] = users[i][0];
        named = true;
      }
    }
    // A root only appears in event texts for the kind of account that actually exists.
    info.public_root = anonymous ? anonymous_root : "";
    info.restricted_root = named ? named_root : "";
    ftp::install_loggers(*server, info);

    const uint32_t bind = s.FTP_LocalIP[0] ? inet_addr(s.FTP_LocalIP) : 0;
    // With no account the server is never started, and the slot is marked not running so its state
    // matches.
    if (server->account_count() == 0 || !server->StartListening(bind, uint16_t(s.FTP_Port))) {
      set_service_running(kSlotFtp, false);
    } else {
      ftp::wait_running(wake, -1);
      for (const std::string& n : names)
        if (!n.empty()) server->RemoveAccount(n);
      server->StopListening();
    }
    server.reset();
    sleep_ms(50);
  }
  debug_trace("Thread Inf: FTP thread ends here\n");
}

}  // namespace quilo
