// The FTP server's event codes and their texts: the log line of each client, account and
// server event, and the text and status of the console record (message 115).
#pragma once

#include <cstdint>
#include <string>

namespace quilo::ftp {

enum ClientEvent : int {
  kEvNewClient = 3,
  kEvClientDeleted = 4,
  kEvDisconnected = 5,
  kEvLoggedIn = 6,
  kEvUploading = 7,
  kEvDownloading = 8,
  kEvListing = 9,
  kEvChangedDir = 10,
  kEvReceived = 11,
  kEvSent = 12,
  kEvTooManyPass = 13,
  kEvClnt = 17,
  kEvSiteFailed = 18,
};

enum AccountEvent : int {
  kEvAccountCreated = 0,
  kEvAccountDeleted = 1,
  kEvAccountBadRoot = 2,
};

enum ServerEvent : int {
  kEvServerStarted = 19,
  kEvStoppedListening = 20,
  kEvAccepting = 21,
  kEvStoppedAccepting = 22,
  kEvBindNotAvailable = 23,
  kEvBindInUse = 24,
  kEvBindFailed = 25,
  kEvNoMemory = 26,
  kEvNoThread = 27,
  kEvNetError = 28,  // another failure of the TCP server underneath (text: its report)
};

// Who a client event is about.
struct ClientInfo {
  std::string address;         // client, dotted
  std::string server_address;  // local end of the control connection
  std::string user;            // account name, empty before login
};

struct ClientEventTexts {
  std::string log;      // empty: no log line
  bool console = false; // a console record is sent
  std::string text;     // its text field
  std::string status;   // its status field
};
ClientEventTexts client_event_texts(int code, const ClientInfo& client, const std::string& text);

// Account event log lines; the password is shown masked.
std::string account_event_line(int code, const std::string& name, const std::string& text);

// Server event details, as the service thread knows them.
struct ServerEventInfo {
  std::string bind_address;     // "INADDR_ANY" for all interfaces
  std::string public_root;      // anonymous root, or ""
  std::string restricted_root;  // named accounts' root, or ""
  int port = 0;
  std::string detail;           // the underlying report of event 28
};
// The log line of a server event; report receives the error box text of bind failures.
std::string server_event_line(int code, const ServerEventInfo& info, std::string* report);

// The console record of message 115: address (16), text (260), status (400), NUL-padded.
inline constexpr size_t kConsoleRecordSize = 676;
void build_console_record(const std::string& address, const std::string& text,
                          const std::string& status, uint8_t (&out)[kConsoleRecordSize]);

}  // namespace quilo::ftp
