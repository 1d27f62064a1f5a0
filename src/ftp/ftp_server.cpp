/*
 * Runs the FTP server on the generic line-based TCP server. The constructor maps network events to
 * FTP server events, CreateSession records each new control connection in clients_ and hands it to
 * a Session, and FreeClient unlinks it again. server_lock_ guards the listening flag, the port
 * range and the random generator, and client_lock_ guards clients_. Where a Client's own lock is
 * also needed, it is taken inside client_lock_. Running transfers are counted in transfers_, so
 * StopListening can wait until every transfer has reported TransferEnded. Events leave only
 * through the three optional callbacks.
 */
#include "ftp/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include "ftp/ftp_command.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_session.h"
#include "platform/text.h"

namespace quilo {

using ftp::Account;
using ftp::Client;

CFtpServer::CFtpServer()
    : CGenericServer(SessionOptions::Lines(ftp::kMaxCommandLine, ftp::kCommandLineEnds, true)),
      random_(uint32_t(::time(nullptr))) {
  // Bind failures and a failed thread start get their own FTP codes; every other server event
  // becomes kEvNetError.
  server_event = [this](int code, const MessageBlock& m) {
    int ftp_code = ftp::kEvNetError;
    switch (code) {
      case kEvBindNotAvailable: ftp_code = ftp::kEvBindNotAvailable; break;
      case kEvBindInUse: ftp_code = ftp::kEvBindInUse; break;
      case kEvBindOther: ftp_code = ftp::kEvBindFailed; break;
      case kEvThreadStart: ftp_code = ftp::kEvNoThread; break;
      default: break;
    }
    RaiseServer(ftp_code, strprintf("%s SysError: %s  Function: %s  Line: %d", "server", m.system_error,
                                    m.function, m.line));
  };
  // All client-level network events are reported as kEvNetError, with the generic code and the
  // peer address in the text (empty when there is no client).
  client_event = [this](int code, const ClientContext* client, const MessageBlock& m) {
    RaiseServer(ftp::kEvNetError,
                strprintf("client %s event %d SysError: %s  Function: %s  Line: %d",
                          client ? client->address : "", code, m.system_error, m.function, m.line));
  };
}

CFtpServer::~CFtpServer() {
  StopListening();
  // Sessions left by a failed start, if any, have no threads; nothing else holds them.
}

void CFtpServer::SetDataPortRange(int lowest, int count) {
  // Out-of-range values are dropped silently and the previous range stays. For example, lowest
  // 60000 with count 6000 sums to 66000 and is ignored. Refusing count 0 keeps the modulo in
  // RandomDataPort defined.
  if (count == 0 || lowest <= 0 || count < 0 || lowest + count > 65535) return;
  std::lock_guard<std::mutex> g(server_lock_);
  lowest_port_ = uint16_t(lowest);
  port_count_ = uint16_t(count);
}

uint16_t CFtpServer::lowest_data_port() const {
  std::lock_guard<std::mutex> g(server_lock_);
  return lowest_port_;
}

uint16_t CFtpServer::data_port_count() const {
  std::lock_guard<std::mutex> g(server_lock_);
  return port_count_;
}

uint32_t CFtpServer::RandomNumber() {
  std::lock_guard<std::mutex> g(server_lock_);
  return uint32_t(random_());
}

uint16_t CFtpServer::RandomDataPort() {
  std::lock_guard<std::mutex> g(server_lock_);
  // The result lies in [lowest, lowest + count - 1]; with the defaults, 100 + r % 900 gives 100 to
  // 999.
  return uint16_t(lowest_port_ + random_() % port_count_);
}

bool CFtpServer::CreateAccount(const std::string& name, const std::string& password,
                               const std::string& root, unsigned rights) {
  // kRefused raises no event, and a created account is reported with its password masked.
  switch (accounts_.Add(name, password, root, rights)) {
    case ftp::AccountTable::AddResult::kBadRoot:
      RaiseAccount(ftp::kEvAccountBadRoot, name, root);
      return false;
    case ftp::AccountTable::AddResult::kRefused: return false;
    case ftp::AccountTable::AddResult::kAdded: break;
  }
  RaiseAccount(ftp::kEvAccountCreated, name, ftp::masked_password(password));
  return true;
}

bool CFtpServer::RemoveAccount(const std::string& name) {
  // Sessions are matched by pointer identity with the removed account object.
  std::shared_ptr<Account> gone = accounts_.Remove(name);
  if (!gone) return false;
  {
    // Sessions logged in with it are cut off; the others forget it.
    std::lock_guard<std::mutex> c(client_lock_);
    for (const auto& client : clients_) {
      std::lock_guard<std::mutex> l(client->lock);
      if (client->account != gone) continue;
      // A session that only chose the account by USER drops it, so its PASS finds no account.
      if (!client->logged_in) {
        client->account.reset();
        continue;
      }
      // cut_off makes OnClose abort the transfer and wait for it. The control socket is closed
      // under io_lock, so this cannot race OnClose clearing io.
      client->cut_off = true;
      client->cut.set();
      client->AbortDataLocked();
      std::lock_guard<std::mutex> io(client->io_lock);
      if (client->io) client->io->Close();
    }
  }
  RaiseAccount(ftp::kEvAccountDeleted, name, std::string());
  return true;
}

size_t CFtpServer::account_count() const { return accounts_.size(); }

size_t CFtpServer::client_count() const {
  std::lock_guard<std::mutex> g(client_lock_);
  return clients_.size();
}

int CFtpServer::StartListening(uint32_t bind_address, uint16_t port) {
  {
    std::lock_guard<std::mutex> g(server_lock_);
    // A second start while listening returns 0 and raises no event.
    if (listening_) return 0;
  }
  // The control connection has no idle timeout.
  if (!Run(bind_address, port, 0)) return 0;
  {
    std::lock_guard<std::mutex> g(server_lock_);
    // The flag is set only after Run succeeds, so a failed start leaves StopListening with nothing
    // to do.
    listening_ = true;
  }
  RaiseServer(ftp::kEvServerStarted);
  RaiseServer(ftp::kEvAccepting);
  return 1;
}

void CFtpServer::StopListening() {
  {
    std::lock_guard<std::mutex> g(server_lock_);
    if (!listening_) return;
    // The flag is cleared first, so a concurrent or repeated stop returns at once.
    listening_ = false;
  }
  // Transfers whose control connection has already ended stop too.
  {
    std::lock_guard<std::mutex> g(client_lock_);
    for (const auto& client : clients_) {
      std::lock_guard<std::mutex> l(client->lock);
      // Each transfer is cut before Shutdown closes the control connections, including transfers
      // that have outlived their control connection.
      client->cut.set();
      client->AbortDataLocked();
    }
  }
  Shutdown();
  RaiseServer(ftp::kEvStoppedListening);
  std::unique_lock<std::mutex> g(transfer_lock_);
  // TransferEnded decrements under the same lock before notifying, so the count cannot reach 0
  // between the predicate check and the wait.
  transfer_done_.wait(g, [&] { return transfers_.load() == 0; });
  RaiseServer(ftp::kEvStoppedAccepting);
}

std::unique_ptr<ISession> CFtpServer::CreateSession(const ClientContext& ctx) {
  auto c = std::make_shared<Client>();
  c->server = this;
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  getpeername(ctx.socket, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  getsockname(ctx.socket, reinterpret_cast<sockaddr*>(&local), &len);
  // The addresses are kept in host order for numeric use and as text for events.
  c->peer_address = ntohl(peer.sin_addr.s_addr);
  c->local_address = ntohl(local.sin_addr.s_addr);
  c->info.address = ipv4_text(peer.sin_addr.s_addr);
  c->info.server_address = ipv4_text(local.sin_addr.s_addr);
  {
    std::lock_guard<std::mutex> g(client_lock_);
    // The client is listed before its Session exists, so RemoveAccount and StopListening reach it
    // from the start.
    clients_.push_back(c);
  }
  RaiseClient(ftp::kEvNewClient, *c, std::string());
  // Keep the data connections from blocking a stop: nothing else to set up here.
  return ftp::make_session(*this, std::move(c));
}

void CFtpServer::FreeClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard<std::mutex> g(c->lock);
    // OnClose and a transfer thread may both call this; the freed flag lets only the first return
    // the account's login count and unlink the client.
    if (c->freed) return;
    c->freed = true;
    if (c->logged_in && c->account) {
      std::lock_guard<std::mutex> a(accounts_.mutex());
      c->account->logged_in--;
    }
    c->logged_in = false;
  }
  RaiseClient(ftp::kEvClientDeleted, *c, std::string());
  // client_lock_ is taken only after c->lock is released, keeping the order used elsewhere: the
  // list lock first, then the client lock.
  std::lock_guard<std::mutex> g(client_lock_);
  clients_.remove(c);
}

void CFtpServer::TransferStarted() { transfers_.fetch_add(1); }

// Only the decrement needs transfer_lock_, since it must be ordered with the waiter in
// StopListening.
void CFtpServer::TransferEnded() {
  std::lock_guard<std::mutex> g(transfer_lock_);
  transfers_.fetch_sub(1);
  transfer_done_.notify_all();
}

void CFtpServer::RaiseServer(int code, const std::string& detail) {
  if (on_server_event) on_server_event(code, detail);
}

void CFtpServer::RaiseAccount(int code, const std::string& name, const std::string& text) {
  if (on_account_event) on_account_event(code, name, text);
}

void CFtpServer::RaiseClient(int code, Client& c, const std::string& text) {
  if (!on_client_event) return;
  // The info is copied under the client lock and the callback runs without it held.
  ftp::ClientInfo info;
  {
    std::lock_guard<std::mutex> g(c.lock);
    info = c.info;
  }
  on_client_event(code, info, text);
}

}  // namespace quilo
