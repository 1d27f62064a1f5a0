// CGenericServer: a thread-per-connection TCP server. One accept thread, one helper thread that
// reaps finished client threads, one thread per connection. It serves in one of two modes,
// chosen by the subclass's constructor:
// - Request mode (HTTP). It accumulates what a client sends until the subclass says a request is
//   complete, asks the subclass for the response, sends the header and optionally a region of a
//   file (sendfile), and then ends the connection.
// - Session mode (FTP control connections, RPC over TCP). The subclass makes one handler per
//   connection (CreateSession); the server frames what arrives into lines or length-decided
//   records and hands each to the handler, which answers through SessionIo (net/session.h),
//   until either side closes, the session stays idle too long, or the server stops.
// Failures are reported through two callbacks; the class never logs by itself.
//
// Client threads that are not serving a connection wait on the listening socket themselves
// (epoll, exclusive wake-up), so a new connection is taken by the thread that serves it, with no
// hand-off between threads. The thread that takes the last waiting place starts another one
// before it serves, so every connection still gets a thread of its own at once. The accept
// thread owns the listening socket and keeps one client thread waiting should a start fail.
// Both modes share this machinery; request mode adds deferred accept (the kernel hands over a
// connection once its request has arrived), which session mode cannot use, since the server
// may have to speak first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/session.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo {

// What both callbacks receive: the system's text for the failing call's error (no line
// breaks), the reporting operation and the source line.
struct MessageBlock {
  char system_error[100];
  char function[40];
  int line;
};
MessageBlock make_message_block(const char* system_error, const char* function, int line);

class CGenericServer;

// One accepted connection.
struct ClientContext {
  CGenericServer* server = nullptr;
  int socket = -1;
  char address[16] = {};  // "%d.%d.%d.%d"
  uint16_t port = 0;
};

// Server event codes of the base server.
enum GenericServerEvent : int {
  kEvThreadStart = 9,
  kEvWaitTimeout = 10,
  kEvShutdownWait = 11,
  kEvTerminateThread = 12,
  kEvSocketVersion = 14,  // kept for the numbering; no such check exists here
  kEvSocketCreate = 15,
  kEvBindNotAvailable = 16,
  kEvBindInUse = 17,
  kEvBindOther = 18,
  kEvListen = 19,
  kEvCreateEvent = 20,
  kEvSelectEvent = 21,
  kEvWaitEvents = 22,
  kEvEnumEvents = 23,
  kEvAccept = 24,
  // The limit of connections served at once was reached; the message block's first field
  // holds the limit. Raised at most once per kLimitReportMs while it lasts.
  kEvConnectionLimit = 25,
};

// Client event codes of the base server.
enum GenericClientEvent : int {
  kEvClientThreadStart = 0,
  kEvClientCreateEvent = 1,
  kEvClientSelectEvent = 2,
  kEvClientWait = 3,
  kEvClientEnumEvents = 4,
  kEvClientSend = 5,
  kEvClientTransmit = 6,
  kEvClientReceive = 7,
  kEvClientThreadNotFound = 8,  // kept for the numbering: a thread always finds its own entry
  // The client's address holds as many connections as one address may; the message block's
  // first field holds the limit. Raised at most once per kLimitReportMs while it lasts.
  kEvClientSourceLimit = 9,
};

// What one client, and all of them together, may hold at once. A connection past either limit
// is refused as soon as it is accepted (request mode answers it with BusyResponse first), on
// the thread that accepted it, so a crowd holds no more threads than the limits allow.
struct ConnectionLimits {
  size_t max_live = 0;        // connections served at once (0: no limit)
  size_t max_per_source = 0;  // connections served at once from one IPv4 address (0: no limit)
};

class CGenericServer {
 public:
  using ServerEventCallback = std::function<void(int code, const MessageBlock& msg)>;
  using ClientEventCallback =
      std::function<void(int code, const ClientContext* client, const MessageBlock& msg)>;

  // Request mode.
  CGenericServer();
  // Session mode, framed as options say.
  explicit CGenericServer(SessionOptions options);
  virtual ~CGenericServer();
  CGenericServer(const CGenericServer&) = delete;
  CGenericServer& operator=(const CGenericServer&) = delete;

  // Binds bind_address:port (network byte order address, 0 = all interfaces; port in host
  // order) and starts the accept and helper threads. Returns 1 when both run. A bind failure
  // is reported (events 16 to 18) and Run returns 0 at once.
  int Run(uint32_t bind_address, uint16_t port, uint32_t client_idle_timeout_ms);
  // Stops the server; returns only after every client thread has ended. True when both
  // server threads ended within one second.
  bool Shutdown();

  // Before Run.
  void SetConnectionLimits(ConnectionLimits limits) { limits_ = limits; }
  const ConnectionLimits& connection_limits() const { return limits_; }
  // Connections refused by the limits since Run.
  uint64_t refused_connections() const { return refused_.load(); }
  // A limit's event is raised again at the earliest this long after the last one.
  static constexpr uint64_t kLimitReportMs = 10000;

  ServerEventCallback server_event;  // set before Run
  ClientEventCallback client_event;  // set before Run

  bool running() const { return running_.load(); }
  bool session_mode() const { return session_mode_; }
  uint16_t port() const { return port_; }
  uint32_t bind_address() const { return bind_address_; }
  uint32_t accepted_connections() const { return accepted_.load(); }
  double kilobytes_received() const { return double(bytes_received_.load()) / 1024.0; }
  std::vector<std::string> client_addresses() const;
  size_t live_client_threads() const;

  // Longest request text kept; a request that grows past it is dropped without an answer.
  static constexpr size_t kRequestCap = 100000;
  // One receive takes at most this much.
  static constexpr size_t kReceiveSize = 100000;
  // One receive of a session takes at most this much.
  static constexpr size_t kSessionReceiveSize = 65536;

 protected:
  // Both modes: told of every accepted connection before it is served.
  virtual void OnClientAccepted(const char* address, uint16_t port) { (void)address, (void)port; }
  virtual void OnBytesSent(size_t bytes) { (void)bytes; }

  // Request mode. The defaults answer nothing: a request-mode server overrides all three.
  virtual bool IsRequestComplete(std::string_view request) { (void)request; return true; }
  // The syntax check a complete request passes before ParseRequest; false closes the
  // connection without an answer.
  virtual bool IsRequestAcceptable(std::string_view request) { (void)request; return false; }
  // Builds the response. file, file_size, first and last come in as none, 0, -1, -1; a file
  // that is handed back is sent after the response text: all of it when first is -1, else
  // first..last (last -1 = to the end).
  virtual bool ParseRequest(const std::string& request, std::string& response, int& keep_alive,
                            ClientContext* client, UniqueFd& file, uint64_t& file_size,
                            int64_t& first, int64_t& last) {
    (void)request, (void)response, (void)keep_alive, (void)client, (void)file, (void)file_size,
        (void)first, (void)last;
    return false;
  }

  // Request mode: what a connection refused by the limits is told before it is closed (empty:
  // nothing).
  virtual std::string_view BusyResponse() const { return {}; }

  // Session mode: the handler of one new connection; nullptr closes it at once.
  virtual std::unique_ptr<ISession> CreateSession(const ClientContext& client) {
    (void)client;
    return nullptr;
  }

  void raise_server_event(int code, const char* system_error, const char* function, int line);
  void raise_client_event(int code, const ClientContext* client, const char* system_error,
                          const char* function, int line);

 private:
  // A client thread. It waits on the listening socket, serves the connection it accepted, and
  // waits again; after a while without a connection it ends, unless it is the last one waiting.
  struct ClientWorker {
    CGenericServer* server = nullptr;
    pthread_t thread{};
    int session_socket = -1;                 // session mode: the socket served; list_lock_
    bool serving = false;                    // on the live list, else waiting; list_lock_
    uint32_t source = 0;                     // the served peer's address; list_lock_
    std::list<ClientWorker*>::iterator pos;  // its place in whichever list holds it
  };

  static void* accept_main(void* self);
  static void* helper_main(void* self);
  static void* client_main(void* worker);
  void ClientWorkerLoop(ClientWorker* worker);
  // Starts one more client thread waiting on the listening socket; false (errno set) when the
  // thread cannot be started.
  bool StartWaitingThread();
  // The bookkeeping of an accepted connection from source, served by worker. Returns how many
  // connections are being served, this one included; 0 when the limits refuse it (refusal
  // tells which: kEvConnectionLimit or kEvClientSourceLimit).
  size_t AddClient(ClientWorker* worker, const ClientContext& client, uint32_t source,
                   int& refusal);
  // Tells a refused connection BusyResponse, closes it, and reports the limit (rate-limited).
  void RefuseClient(const ClientContext& client, int refusal);

  // Live connections per source address: open addressing with linear probing, sized once
  // before Run, so that counting costs no allocation. Guarded by list_lock_.
  struct SourceCount {
    uint32_t address = 0;
    uint32_t count = 0;  // 0: the slot is free
  };
  size_t SourceSlot(uint32_t address) const;  // the slot holding address, or the free one to use
  // Adds one for address; false (nothing changed) when the address is at the limit, or the
  // table is full.
  bool SourceAdd(uint32_t address);
  void SourceRemove(uint32_t address);
  void AcceptThread();
  void HelperThread();
  void ClientThread(ClientContext* client);
  void CleanupThread(ClientContext* client);
  // Serves one connection in session mode; live is AddClient's count.
  void SessionThread(ClientWorker* worker, ClientContext* client, const sockaddr_in& peer,
                     size_t live);
  // Shuts down every session's socket, so that nothing a handler does on it can block.
  void ShutDownSessionSockets();
  // Sends the response text, then the file region; false on failure (errno set).
  bool Transmit(int socket, const std::string& head, const UniqueFd& file, uint64_t file_size,
                int64_t first, int64_t last);
  // Sends size bytes with flags (MSG_NOSIGNAL added); false on failure (errno set).
  bool SendBytes(int socket, const char* data, size_t size, int flags, uint32_t timeout_ms);
  // Sends length bytes of fd from offset on; false on failure (errno set).
  bool SendRegion(int socket, int fd, uint64_t offset, uint64_t length, uint32_t timeout_ms);
  // Waits until socket is writable (timeout_ms 0: no limit); false on shutdown, timeout or
  // error.
  bool WaitWritable(int socket, uint32_t timeout_ms);

  friend class SessionIo;
  void JoinFinished(bool wait_forever);
  // After the shutdown event: waits for every client thread to end and joins it; closes the
  // listening socket when listener_free (no server thread can touch it any more).
  void EndClientThreads(bool listener_free);

  const bool session_mode_ = false;
  const SessionOptions session_options_;

  std::atomic<bool> running_{false};
  uint32_t bind_address_ = 0;
  std::atomic<uint16_t> port_{0};
  uint32_t idle_timeout_ms_ = 0;

  pthread_t accept_thread_{};
  pthread_t helper_thread_{};
  std::unique_ptr<Event> shutdown_event_;  // manual reset; wakes every thread of the server
  std::unique_ptr<Event> startup_event_;   // auto reset; each server thread sets it when ready
  std::atomic<bool> startup_failed_{false};
  std::atomic<bool> stopping_{false};  // set with the shutdown event
  // Listening socket: bound by the accept thread, closed by Shutdown once no client thread
  // can call accept on it any more (so its number is never reused under them).
  int listener_ = -1;
  bool defer_accept_ = false;  // the listener hands over connections once data has arrived

  mutable std::mutex list_lock_;           // the two thread lists
  std::list<ClientWorker*> live_threads_;      // serving a connection
  std::list<ClientWorker*> idle_threads_;      // waiting on the listening socket
  std::list<ClientWorker*> finished_threads_;  // ended; joined by the helper

  ConnectionLimits limits_;
  std::vector<SourceCount> sources_;  // power-of-two size; list_lock_
  size_t sources_used_ = 0;           // slots in use; list_lock_
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> next_live_report_ms_{0};
  std::atomic<uint64_t> next_source_report_ms_{0};

  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint64_t> bytes_received_{0};
  mutable std::mutex addresses_lock_;
  std::vector<std::string> client_addresses_;
  std::unordered_set<std::string> known_addresses_;
};

}  // namespace quilo
