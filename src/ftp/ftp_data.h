// The data connection of an FTP session: the passive listener (PASV, EPSV) or the active
// target (PORT, EPRT), opening the connection for one listing or transfer, the thread that
// runs it, and the loops that move the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ftp/ftp_command.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_session.h"
#include "platform/unique_fd.h"

namespace quilo {

class CFtpServer;

namespace ftp {

class DataConnection {
 public:
  DataConnection(CFtpServer& server, std::shared_ptr<Client> client)
      : server_(server), c_(std::move(client)) {}

  // PORT and EPRT: where the next data connection goes. Sends the reply.
  void Port(const Command& cmd);
  // PASV and EPSV: a listener on a port of the server's range. Sends the reply.
  void Pasv(bool extended);

  // Opens the data connection before a listing or transfer, sending its preliminary reply
  // (preliminary instead of the usual one when given). An invalid result means a reply has
  // been sent.
  UniqueFd Open(bool receive, const std::string& preliminary = std::string());

  // Runs work on the open data connection in a thread of its own; the reply work returns is
  // sent when it ends, unless the transfer was aborted or the control connection is gone.
  void StartTransfer(Transfer kind, UniqueFd data, std::function<const char*(int data_fd)> work);

 private:
  bool Transferring();
  // Waits for fd to become ready (events) while the session and the server run; ms at most.
  bool WaitFd(int fd, short events, int ms);
  UniqueFd ConnectActive(uint32_t local, const DataTarget& target, bool receive);

  CFtpServer& server_;
  std::shared_ptr<Client> c_;
};

// The listing of directory in parts of about the transfer buffer's size, each handed to out;
// false as soon as out refuses one.
bool write_listing(const std::string& directory, const ListOptions& options, bool nlst,
                   const std::function<bool(const std::string&)>& out);

// The transfer loops on an open data connection, each returning the reply that ends it.
// LIST and NLST: a listing cut short still ends with its 226.
const char* send_listing(int data_fd, const std::string& directory, const ListOptions& options,
                         bool nlst);
// RETR: the file from offset on.
const char* send_file(int data_fd, const std::string& path, uint64_t offset);
// STOR, APPE, STOU: the file written from offset on (truncated first when offset is 0).
const char* receive_file(int data_fd, const std::string& path, uint64_t offset);

}  // namespace ftp
}  // namespace quilo
