// One FTP session: the state its control connection and its transfer thread share, and the
// handler of its control connection (one command line after the other).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ftp/ftp_accounts.h"
#include "ftp/ftp_command.h"
#include "ftp/ftp_events.h"
#include "net/session.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo {

class CFtpServer;

namespace ftp {

enum class DataMode { kNone, kPassive, kActive };
enum class Transfer { kNone, kListing, kUploading, kDownloading };

// One session: shared by its control handler and its transfer thread; freed when both ended.
struct Client {
  CFtpServer* server = nullptr;

  std::mutex io_lock;                // io
  SessionIo* io = nullptr;           // while the control connection runs
  int stop_fd = -1;                  // readable once the server stops

  std::mutex lock;                   // everything below
  std::condition_variable transfer_idle;
  ClientInfo info;
  uint32_t peer_address = 0;         // host order
  uint32_t local_address = 0;        // host order
  bool logged_in = false;
  std::shared_ptr<Account> account;  // chosen by USER
  std::string cwd = "/";
  int pass_count = 0;
  bool has_rename = false;
  std::string rename_from;
  uint64_t restart = 0;
  DataMode mode = DataMode::kNone;
  DataTarget target;
  UniqueFd passive;                  // listening data socket
  int data_fd = -1;                  // the open data connection while a transfer runs
  Transfer transfer = Transfer::kNone;
  bool aborted = false;              // ABOR or cut-off: the transfer's own reply is not sent
  bool binary = false;
  bool control_alive = true;
  bool cut_off = false;
  bool freed = false;                // client event 4 raised, unlinked
  Event cut{true};                   // set when the session is cut off

  // Sends a reply (text + CRLF) and raises client event 12; false when it could not be sent.
  bool Reply(const std::string& text);

  // Stops a running transfer's data connection (the thread then ends by itself).
  void AbortDataLocked();
};

// The handler of client's control connection.
std::unique_ptr<ISession> make_session(CFtpServer& server, std::shared_ptr<Client> client);

}  // namespace ftp
}  // namespace quilo
