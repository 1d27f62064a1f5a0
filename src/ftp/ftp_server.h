// CFtpServer: the FTP server on the session mode of the TCP server. Up to four accounts
// ("anonymous" read-only on its own root, named users with full rights on a shared root), one
// handler per control connection, one thread per data transfer, passive (PASV, EPSV) and active
// (PORT, EPRT) data connections in a configurable port range. Every event goes to one of three
// callbacks; the server itself never logs. The account table is in ftp_accounts.h, the control
// connection's handler in ftp_session.h, the data connections in ftp_data.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ftp/ftp_accounts.h"
#include "ftp/ftp_events.h"
#include "net/generic_server.h"

namespace quilo {

namespace ftp {
struct Client;
class Session;
class DataConnection;
}  // namespace ftp

class CFtpServer : public CGenericServer {
 public:
  using ServerCallback = std::function<void(int code, const std::string& detail)>;
  using AccountCallback =
      std::function<void(int code, const std::string& name, const std::string& text)>;
  using ClientCallback =
      std::function<void(int code, const ftp::ClientInfo& client, const std::string& text)>;

  CFtpServer();
  ~CFtpServer() override;

  ServerCallback on_server_event;    // set before StartListening
  AccountCallback on_account_event;
  ClientCallback on_client_event;

  // Taken when count is not 0, lowest is not 0 and lowest + count <= 65535.
  void SetDataPortRange(int lowest, int count);
  uint16_t lowest_data_port() const;
  uint16_t data_port_count() const;

  // root must be an existing directory (else account event 2); name, password and root must
  // fit, the name must be new. Account event 0 on success.
  bool CreateAccount(const std::string& name, const std::string& password,
                     const std::string& root, unsigned rights);
  // Cuts off the sessions logged in with it. Account event 1.
  bool RemoveAccount(const std::string& name);
  size_t account_count() const;

  // Binds and serves; returns 1 when listening (server events 19 and 21), else 0 (23 to 25).
  int StartListening(uint32_t bind_address, uint16_t port);
  // Closes every control and data connection and waits for their threads (events 20, 22).
  void StopListening();

  size_t client_count() const;
  int running_transfers() const { return transfers_.load(); }

 protected:
  std::unique_ptr<ISession> CreateSession(const ClientContext& client) override;

 private:
  friend class ftp::Session;
  friend struct ftp::Client;
  friend class ftp::DataConnection;

  void RaiseServer(int code, const std::string& detail = std::string());
  void RaiseAccount(int code, const std::string& name, const std::string& text);
  void RaiseClient(int code, ftp::Client& client, const std::string& text);
  // The first port of a new choice: lowest + random modulo count.
  uint16_t RandomDataPort();
  uint32_t RandomNumber();
  // Unlinks a session whose threads have all ended (client event 4).
  void FreeClient(const std::shared_ptr<ftp::Client>& client);
  void TransferStarted();
  void TransferEnded();

  mutable std::mutex server_lock_;   // listening state, data port range, random numbers
  mutable std::mutex client_lock_;   // the client list
  uint16_t lowest_port_ = 100;
  uint16_t port_count_ = 900;
  std::mt19937 random_;
  ftp::AccountTable accounts_;
  std::list<std::shared_ptr<ftp::Client>> clients_;
  bool listening_ = false;

  std::atomic<int> transfers_{0};
  std::mutex transfer_lock_;
  std::condition_variable transfer_done_;
};

}  // namespace quilo
