#include "net/generic_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/session_framer.h"
#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace quilo {

namespace {

constexpr int kThreadExitCode = 4660;
constexpr int kStartupWaitMs = 30000;
// Client threads need little stack; small stacks keep thread start cheap and a thousand idle
// connections light (the sanitizers' larger frames get more; platform/thread.h).
constexpr size_t kClientStackSize = 512 * 1024;
// The accept and helper threads call the event callbacks, which log.
constexpr size_t kServerStackSize = 8 * 1024 * 1024;
// How long a client thread waits for another connection before it ends.
constexpr int kWorkerIdleMs = 5000;
// The kernel hands a connection to accept once its first data has arrived, or when the client
// has sent nothing for about this long (one SYN-ACK retransmission). Waking a thread only when
// the request is there saves a sleep and a wake-up per connection.
constexpr int kDeferAcceptMs = 1000;
// Largest length handed to one sendfile call.
constexpr size_t kSendfileChunk = 0x7FFFF000;

void* exit_code() { return reinterpret_cast<void*>(static_cast<intptr_t>(kThreadExitCode)); }

// Joins t, waiting at most timeout_ms. False on timeout or failure.
bool join_within(pthread_t t, int timeout_ms) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(t, nullptr, &deadline) == 0;
}

// poll on the shutdown event and one socket. Returns 1 when the socket is ready, 0 on
// timeout, -1 on shutdown, -2 on a poll error.
int wait_socket(const Event& shutdown, int socket, short events, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{shutdown.fd(), POLLIN, 0}, {socket, events, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (r == 0) return 0;
    if (fds[0].revents) return -1;
    return 1;
  }
}

}  // namespace

MessageBlock make_message_block(const char* system_error, const char* function, int line) {
  MessageBlock m{};
  std::snprintf(m.system_error, sizeof m.system_error, "%s", system_error ? system_error : "");
  std::snprintf(m.function, sizeof m.function, "%s", function ? function : "");
  m.line = line;
  return m;
}

CGenericServer::CGenericServer() = default;

CGenericServer::CGenericServer(SessionOptions options)
    : session_mode_(true), session_options_(std::move(options)) {}

CGenericServer::~CGenericServer() { Shutdown(); }

void CGenericServer::raise_server_event(int code, const char* system_error, const char* function,
                                        int line) {
  if (server_event) server_event(code, make_message_block(system_error, function, line));
}

void CGenericServer::raise_client_event(int code, const ClientContext* client,
                                        const char* system_error, const char* function,
                                        int line) {
  if (client_event) client_event(code, client, make_message_block(system_error, function, line));
}

std::vector<std::string> CGenericServer::client_addresses() const {
  std::lock_guard<std::mutex> g(addresses_lock_);
  return client_addresses_;
}

size_t CGenericServer::live_client_threads() const {
  std::lock_guard<std::mutex> g(list_lock_);
  return live_threads_.size();
}

int CGenericServer::Run(uint32_t bind_address, uint16_t port, uint32_t client_idle_timeout_ms) {
  bind_address_ = bind_address;
  if (running_) {
    raise_server_event(kEvThreadStart, std::strerror(EBUSY), "CGenericServer::Run", __LINE__);
    return 0;
  }
  port_ = port;
  idle_timeout_ms_ = client_idle_timeout_ms;
  accepted_ = 0;
  bytes_received_ = 0;
  refused_ = 0;
  next_live_report_ms_ = 0;
  next_source_report_ms_ = 0;
  sources_.clear();
  sources_used_ = 0;
  if (limits_.max_per_source) {
    // At most max_live addresses hold connections at once: twice that keeps probes short.
    size_t want = 2 * (limits_.max_live ? limits_.max_live : 2048);
    size_t size = 64;
    while (size < want) size *= 2;
    sources_.assign(size, SourceCount{});
  }
  startup_failed_ = false;
  stopping_ = false;
  shutdown_event_ = std::make_unique<Event>(true);
  startup_event_ = std::make_unique<Event>(false);
  if (!shutdown_event_->valid() || !startup_event_->valid()) {
    raise_server_event(kEvCreateEvent, system_error_text(), "CGenericServer::Run", __LINE__);
    return 0;
  }

  if (!start_thread(&accept_thread_, accept_main, this, kServerStackSize)) {
    raise_server_event(kEvThreadStart, std::strerror(errno), "CGenericServer::Run", __LINE__);
    return 0;
  }
  // The accept thread reports a failed bind at once instead of leaving Run to wait.
  if (!startup_event_->wait(kStartupWaitMs) || startup_failed_) {
    bool timed_out = !startup_failed_;
    shutdown_event_->set();
    pthread_join(accept_thread_, nullptr);
    if (timed_out)
      raise_server_event(kEvWaitTimeout, "WAIT_TIMEOUT", "CGenericServer::Run", __LINE__);
    startup_event_.reset();
    return 0;
  }
  if (!start_thread(&helper_thread_, helper_main, this, kServerStackSize)) {
    raise_server_event(kEvThreadStart, std::strerror(errno), "CGenericServer::Run", __LINE__);
    stopping_ = true;
    shutdown_event_->set();
    pthread_join(accept_thread_, nullptr);
    EndClientThreads(true);
    return 0;
  }
  if (!startup_event_->wait(kStartupWaitMs)) {
    raise_server_event(kEvWaitTimeout, "WAIT_TIMEOUT", "CGenericServer::Run", __LINE__);
    stopping_ = true;
    shutdown_event_->set();
    pthread_join(accept_thread_, nullptr);
    pthread_join(helper_thread_, nullptr);
    EndClientThreads(true);
    startup_event_.reset();
    return 0;
  }
  startup_event_.reset();
  running_ = true;
  return 1;
}

void CGenericServer::EndClientThreads(bool listener_free) {
  // Every client thread waits on the shutdown event too, so each ends and leaves the list.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (live_threads_.empty()) break;
    }
    usleep(100 * 1000);
  }
  // Threads waiting on the listening socket see the shutdown event and end by themselves.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (idle_threads_.empty()) break;
    }
    usleep(10 * 1000);
  }
  JoinFinished(true);
  // No client thread is left to accept on it; a stuck accept thread still holds it.
  if (listener_free && listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

bool CGenericServer::Shutdown() {
  if (!running_) return false;
  bool result = true;
  stopping_ = true;
  shutdown_event_->set();
  if (session_mode_) ShutDownSessionSockets();
  bool accept_ended = join_within(accept_thread_, 1000);
  bool helper_ended = join_within(helper_thread_, 1000);
  if (!accept_ended || !helper_ended) {
    raise_server_event(kEvShutdownWait, "WAIT_TIMEOUT | WAIT_FAILED", "CGenericServer::Shutdown",
                       __LINE__);
    // A thread cannot be killed safely here; it is left to end on its own.
    if (!accept_ended) pthread_detach(accept_thread_);
    if (!helper_ended) pthread_detach(helper_thread_);
    result = false;
  }
  EndClientThreads(accept_ended);
  running_ = false;
  return result;
}

void* CGenericServer::accept_main(void* self) {
  static_cast<CGenericServer*>(self)->AcceptThread();
  return exit_code();
}

void* CGenericServer::helper_main(void* self) {
  static_cast<CGenericServer*>(self)->HelperThread();
  return exit_code();
}

void* CGenericServer::client_main(void* worker) {
  auto* w = static_cast<ClientWorker*>(worker);
  w->server->ClientWorkerLoop(w);
  return exit_code();
}

bool CGenericServer::StartWaitingThread() {
  auto* w = new ClientWorker;
  w->server = this;
  {
    // Counted as waiting before it runs, so that no other thread starts one for the same place.
    std::lock_guard<std::mutex> g(list_lock_);
    w->pos = idle_threads_.insert(idle_threads_.end(), w);
  }
  if (start_thread(&w->thread, client_main, w, kClientStackSize)) return true;
  int err = errno;
  {
    std::lock_guard<std::mutex> g(list_lock_);
    idle_threads_.erase(w->pos);
  }
  delete w;
  errno = err;
  return false;
}

void CGenericServer::ClientWorkerLoop(ClientWorker* w) {
  const char* fn = "CGenericServer::ClientThread";
  // A peer that goes away while we write must give EPIPE, not a signal to the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  // One wait set per thread: the listening socket with an exclusive wake-up (one waiting thread
  // per new connection, not all of them) and the shutdown event, which wakes every thread.
  int waits = ::epoll_create1(EPOLL_CLOEXEC);
  bool ready = waits >= 0;
  if (ready) {
    epoll_event on_listener{};
    on_listener.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_event on_shutdown{};
    on_shutdown.events = EPOLLIN;
    on_shutdown.data.u32 = 1;
    ready = ::epoll_ctl(waits, EPOLL_CTL_ADD, listener_, &on_listener) == 0 &&
            ::epoll_ctl(waits, EPOLL_CTL_ADD, shutdown_event_->fd(), &on_shutdown) == 0;
  }
  if (!ready) raise_client_event(kEvClientCreateEvent, nullptr, system_error_text(), fn, __LINE__);

  while (ready && !stopping_.load()) {
    epoll_event events[2];
    int n = ::epoll_wait(waits, events, 2, kWorkerIdleMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_client_event(kEvClientWait, nullptr, system_error_text(), fn, __LINE__);
      break;
    }
    if (stopping_.load()) break;
    if (n == 0) {
      // Nothing came for a while: end, unless this is the last thread waiting.
      std::lock_guard<std::mutex> g(list_lock_);
      if (idle_threads_.size() > 1) break;
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      int err = errno;
      // Another thread took it, or the peer gave up before it was taken.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (stopping_.load()) break;
      raise_server_event(kEvAccept, system_error_text(err), "CGenericServer::AcceptThread",
                         __LINE__);
      // Out of descriptors or memory: the pending connection stays readable, so pause instead
      // of spinning on it.
      if (shutdown_event_->wait(100)) break;
      continue;
    }
    // The connection's record lives on this thread's stack for as long as it is served.
    ClientContext client;
    client.server = this;
    client.socket = s;
    ipv4_text(peer.sin_addr.s_addr, client.address);
    client.port = ntohs(peer.sin_port);
    int refusal = 0;
    const size_t live = AddClient(w, client, peer.sin_addr.s_addr, refusal);
    if (refusal) {
      RefuseClient(client, refusal);
      continue;
    }
    if (session_mode_)
      SessionThread(w, &client, peer, live);
    else
      ClientThread(&client);
    std::lock_guard<std::mutex> g(list_lock_);
    // The connection is over: from the live list back to the waiting one.
    idle_threads_.splice(idle_threads_.end(), live_threads_, w->pos);
    w->serving = false;
    if (!sources_.empty()) SourceRemove(w->source);
  }
  if (waits >= 0) ::close(waits);
  std::lock_guard<std::mutex> g(list_lock_);
  finished_threads_.splice(finished_threads_.end(), idle_threads_, w->pos);
}

void CGenericServer::AcceptThread() {
  const char* fn = "CGenericServer::AcceptThread";
  auto fail_startup = [this] {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    startup_failed_ = true;
    startup_event_->set();
  };
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) {
    raise_server_event(kEvSocketCreate, system_error_text(), fn, __LINE__);
    fail_startup();
    return;
  }
  // Connections this server closed first linger in TIME_WAIT; without this a restart could
  // not bind for a minute. Two listeners on one port are still refused.
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Deferred accept only where the connection's first wait can give the deferral back: a silent
  // client is still dropped after the idle timeout counted from its connect.
  defer_accept_ = !session_mode_ && idle_timeout_ms_ >= 2 * kDeferAcceptMs;
  int defer_seconds = kDeferAcceptMs / 1000;
  if (defer_accept_)
    defer_accept_ = setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                               sizeof defer_seconds) == 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = bind_address_;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    int code = (err == EINVAL || err == EADDRINUSE) ? kEvBindInUse
               : err == EADDRNOTAVAIL               ? kEvBindNotAvailable
                                                    : kEvBindOther;
    raise_server_event(code, system_error_text(err), fn, __LINE__);
    fail_startup();
    return;
  }
  if (port_ == 0) {  // a port chosen by the system: remember which
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
      port_ = ntohs(bound.sin_port);
  }
  if (::listen(listener_, SOMAXCONN) != 0) {
    raise_server_event(kEvListen, system_error_text(), fn, __LINE__);
    fail_startup();
    return;
  }
  if (!StartWaitingThread()) {
    raise_server_event(kEvThreadStart, std::strerror(errno), fn, __LINE__);
    fail_startup();
    return;
  }
  startup_event_->set();

  // Client threads accept; this thread only makes sure one of them is always waiting, should
  // the start of a new one have failed while the server was busy.
  bool start_failed = false;
  while (!shutdown_event_->wait(100)) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (!idle_threads_.empty()) continue;
    }
    if (StartWaitingThread()) {
      start_failed = false;
    } else if (!start_failed) {  // reported once until a start succeeds again
      start_failed = true;
      raise_server_event(kEvThreadStart, std::strerror(errno), fn, __LINE__);
    }
  }
  // Stop listening now: new connections are refused and waiting threads wake. The descriptor
  // stays open until Shutdown has seen every client thread end.
  ::shutdown(listener_, SHUT_RDWR);
}

size_t CGenericServer::AddClient(ClientWorker* w, const ClientContext& client, uint32_t source,
                                 int& refusal) {
  refusal = 0;
  bool last_waiting = false;
  size_t live = 0;
  {
    std::lock_guard<std::mutex> g(list_lock_);
    if (limits_.max_live && live_threads_.size() >= limits_.max_live)
      refusal = kEvConnectionLimit;
    else if (!sources_.empty() && !SourceAdd(source))
      refusal = kEvClientSourceLimit;
    if (!refusal) {
      live_threads_.splice(live_threads_.end(), idle_threads_, w->pos);
      w->serving = true;
      w->source = source;
      if (session_mode_) w->session_socket = client.socket;
      last_waiting = idle_threads_.empty();
      live = live_threads_.size();
    }
  }
  accepted_.fetch_add(1);
  if (refusal) return 0;
  OnClientAccepted(client.address, client.port);
  {
    std::lock_guard<std::mutex> g(addresses_lock_);
    if (known_addresses_.insert(client.address).second)
      client_addresses_.emplace_back(client.address);
  }
  // This thread serves the connection; the next one needs another thread waiting.
  if (last_waiting && !stopping_.load() && !StartWaitingThread())
    raise_client_event(kEvClientThreadStart, &client, std::strerror(errno),
                       "CGenericServer::AddClient", __LINE__);
  return live;
}

void CGenericServer::RefuseClient(const ClientContext& client, int refusal) {
  refused_.fetch_add(1);
  const int s = client.socket;
  if (!session_mode_) {
    // What has arrived is read first, so that the close after the answer is an orderly one
    // and the peer gets to read the answer.
    char sink[4096];
    for (int i = 0; i < 32 && ::recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    std::string_view busy = BusyResponse();
    if (!busy.empty()) (void)::send(s, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::shutdown(s, SHUT_WR);
  ::close(s);
  // Reported when reached, then at most once per kLimitReportMs while it lasts.
  std::atomic<uint64_t>& next =
      refusal == kEvConnectionLimit ? next_live_report_ms_ : next_source_report_ms_;
  const uint64_t now = monotonic_ms();
  uint64_t due = next.load();
  if (now < due || !next.compare_exchange_strong(due, now + kLimitReportMs)) return;
  char limit[32];
  if (refusal == kEvConnectionLimit) {
    std::snprintf(limit, sizeof limit, "%zu", limits_.max_live);
    raise_server_event(kEvConnectionLimit, limit, "CGenericServer::AddClient", __LINE__);
  } else {
    std::snprintf(limit, sizeof limit, "%zu", limits_.max_per_source);
    raise_client_event(kEvClientSourceLimit, &client, limit, "CGenericServer::AddClient",
                       __LINE__);
  }
}

namespace {

uint32_t mix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

size_t CGenericServer::SourceSlot(uint32_t address) const {
  const size_t mask = sources_.size() - 1;
  size_t i = mix32(address) & mask;
  while (sources_[i].count != 0 && sources_[i].address != address) i = (i + 1) & mask;
  return i;
}

bool CGenericServer::SourceAdd(uint32_t address) {
  SourceCount& slot = sources_[SourceSlot(address)];
  if (slot.count == 0) {
    // Half full at most, so that a free slot always ends a probe.
    if (2 * (sources_used_ + 1) > sources_.size()) return false;
    slot = SourceCount{address, 1};
    ++sources_used_;
    return true;
  }
  if (slot.count >= limits_.max_per_source) return false;
  ++slot.count;
  return true;
}

void CGenericServer::SourceRemove(uint32_t address) {
  const size_t mask = sources_.size() - 1;
  size_t i = SourceSlot(address);
  if (sources_[i].count == 0) return;
  if (--sources_[i].count > 0) return;
  // Backward-shift deletion: entries after the freed slot that probed past it move back, so
  // no probe stops early at the hole.
  for (size_t j = (i + 1) & mask; sources_[j].count != 0; j = (j + 1) & mask) {
    const size_t home = mix32(sources_[j].address) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      sources_[i] = sources_[j];
      i = j;
    }
  }
  sources_[i] = SourceCount{};
  --sources_used_;
}

bool CGenericServer::WaitWritable(int socket, uint32_t timeout_ms) {
  int timeout = timeout_ms ? int(timeout_ms) : -1;
  int r = wait_socket(*shutdown_event_, socket, POLLOUT, timeout);
  if (r == 1) return true;
  errno = r == 0 ? ETIMEDOUT : r == -1 ? ECANCELED : errno;
  return false;
}

bool CGenericServer::SendBytes(int socket, const char* data, size_t size, int flags,
                               uint32_t timeout_ms) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | flags);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(socket, timeout_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool CGenericServer::SendRegion(int socket, int fd, uint64_t offset, uint64_t length,
                                uint32_t timeout_ms) {
  off_t pos = off_t(offset);
  while (length > 0) {
    size_t chunk = length > kSendfileChunk ? kSendfileChunk : size_t(length);
    ssize_t n = ::sendfile(socket, fd, &pos, chunk);
    if (n > 0) {
      length -= uint64_t(n);
    } else if (n == 0) {
      errno = EIO;  // the file became shorter than its header said
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(socket, timeout_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool CGenericServer::Transmit(int socket, const std::string& head, const UniqueFd& file,
                              uint64_t file_size, int64_t first, int64_t last) {
  uint64_t offset = 0, length = 0;
  if (file.valid()) {
    if (first < 0) {
      length = file_size;
    } else {
      offset = uint64_t(first);
      length = last < 0 ? file_size - offset : uint64_t(last) - offset + 1;
    }
  }
  // Header first, marked as more to come so that a small file shares its packet.
  return SendBytes(socket, head.data(), head.size(), length ? MSG_MORE : 0, idle_timeout_ms_) &&
         SendRegion(socket, file.get(), offset, length, idle_timeout_ms_);
}

void CGenericServer::ClientThread(ClientContext* client) {
  const char* fn = "CGenericServer::ClientThread";

  const int s = client->socket;
  std::string request;
  // On the stack and not cleared: the thread's stack comes from the thread library's cache,
  // so a new connection touches no fresh memory.
  char buffer[kReceiveSize];
  bool answered = false;
  bool wait_first = false;  // a new connection usually has its request waiting already
  // A deferred connection without data has spent its deferral waiting already.
  bool first_wait = defer_accept_;
  // The idle timeout bounds the whole request head, and then the wait for the peer's close,
  // not each receive: a peer that sends a byte now and then holds the thread no longer. The
  // clock is read only when the connection has to wait.
  uint64_t deadline_ms = 0;  // 0: not set yet
  for (;;) {
    if (wait_first) {
      int timeout = -1;
      if (idle_timeout_ms_) {
        const uint64_t now = monotonic_ms();
        if (deadline_ms == 0)
          deadline_ms = now + idle_timeout_ms_ - (first_wait ? kDeferAcceptMs : 0);
        timeout = now >= deadline_ms ? 0 : int(deadline_ms - now);
      }
      int r = timeout == 0 ? 0 : wait_socket(*shutdown_event_, s, POLLIN, timeout);
      first_wait = false;
      if (r == 0 || r == -1) break;
      if (r == -2) {
        raise_client_event(kEvClientWait, client, system_error_text(), fn, __LINE__);
        break;
      }
    } else if (stopping_.load(std::memory_order_relaxed)) {
      break;
    }
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n == 0) break;  // the peer closed
    if (n < 0) {
      wait_first = errno == EAGAIN || errno == EWOULDBLOCK;
      if (wait_first || errno == EINTR) continue;
      raise_client_event(kEvClientReceive, client, system_error_text(), fn, __LINE__);
      break;
    }
    first_wait = false;
    // After the answer the connection only waits for the peer to close; what still arrives
    // is read and dropped.
    if (answered) continue;
    bytes_received_.fetch_add(uint64_t(n));
    request.append(buffer, size_t(n));
    if (request.size() > kRequestCap) break;
    if (!IsRequestComplete(request)) continue;
    if (!IsRequestAcceptable(request)) break;

    std::string response;
    int keep_alive = 0;
    UniqueFd file;
    uint64_t file_size = 0;
    int64_t first = -1, last = -1;
    if (!ParseRequest(request, response, keep_alive, client, file, file_size, first, last)) break;
    if (!Transmit(s, response, file, file_size, first, last)) {
      raise_client_event(kEvClientTransmit, client, system_error_text(), fn, __LINE__);
      break;
    }
    file.reset();
    // The disconnect that ends the transmit: the peer sees the end and closes.
    ::shutdown(s, SHUT_WR);
    answered = true;
    deadline_ms = 0;  // the wait for the peer's close gets a timeout of its own
    request.clear();
    request.shrink_to_fit();
    // A peer that did not ask to keep the connection sends nothing more after its request, so
    // the socket is closed now instead of after another wake-up for the peer's close. With
    // nothing unread, closing sends no reset that could cut the response short at the peer. A
    // peer that asked for Keep-Alive may still send: its connection waits for the peer's close
    // as before, and so does one with bytes still arriving (they are read and dropped).
    if (!keep_alive && !stopping_.load(std::memory_order_relaxed)) {
      ssize_t more = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
      if (more == 0 || (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
    }
  }
  if (!answered) ::shutdown(s, SHUT_WR);
  CleanupThread(client);
}

void CGenericServer::CleanupThread(ClientContext* client) {
  ::close(client->socket);  // already shut down for sending by the client thread
}

void CGenericServer::JoinFinished(bool wait_forever) {
  std::list<ClientWorker*> done;
  {
    std::lock_guard<std::mutex> g(list_lock_);
    done.swap(finished_threads_);
  }
  for (ClientWorker* w : done) {
    if (wait_forever || join_within(w->thread, 1000)) {
      if (wait_forever) pthread_join(w->thread, nullptr);
      delete w;
    } else {
      // Still running after it said it was done: leave it (and its record) to itself.
      raise_server_event(kEvWaitTimeout, "WAIT_TIMEOUT", "CGenericServer::HelperThread",
                         __LINE__);
      pthread_detach(w->thread);
    }
  }
}

void CGenericServer::HelperThread() {
  startup_event_->set();
  while (!shutdown_event_->wait(100)) JoinFinished(false);
}

// ---- Session mode ----

void CGenericServer::ShutDownSessionSockets() {
  std::lock_guard<std::mutex> g(list_lock_);
  for (ClientWorker* w : live_threads_)
    if (w->session_socket >= 0) ::shutdown(w->session_socket, SHUT_RDWR);
}

namespace {

// Hands framed records to the session's handler.
class SessionDelivery final : public SessionFramer::Sink {
 public:
  SessionDelivery(ISession& session, SessionIo& io) : session_(session), io_(io) {}
  bool Record(std::string_view record) override {
    session_.OnRecord(io_, record);
    return !io_.closed();
  }
  bool Oversized(std::string_view head) override {
    session_.OnOversized(io_, head);
    return !io_.closed();
  }

 private:
  ISession& session_;
  SessionIo& io_;
};

}  // namespace

void CGenericServer::SessionThread(ClientWorker* w, ClientContext* client,
                                   const sockaddr_in& peer, size_t live) {
  const char* fn = "CGenericServer::SessionThread";
  const int s = client->socket;
  std::unique_ptr<ISession> session;
  const size_t limit = session_options_.max_sessions;
  if ((limit == 0 || live <= limit) && !stopping_.load()) session = CreateSession(*client);
  if (session) {
    SessionIo io(*this, *client, peer, idle_timeout_ms_);
    socklen_t len = sizeof io.local_;
    getsockname(s, reinterpret_cast<sockaddr*>(&io.local_), &len);
    SessionFramer framer(session_options_);
    SessionDelivery delivery(*session, io);
    SessionEnd end = SessionEnd::kClosed;
    session->OnOpen(io);
    char buffer[kSessionReceiveSize];
    while (!io.closed()) {
      const uint32_t idle = io.idle_timeout();
      const int timeout = idle ? int(idle) : -1;
      const int r = wait_socket(*shutdown_event_, s, POLLIN, timeout);
      if (r == -1) {
        end = SessionEnd::kShutdown;
        break;
      }
      if (r == 0) {
        if (session->OnIdle(io)) continue;
        if (!io.closed()) end = SessionEnd::kIdle;
        break;
      }
      if (r == -2) {
        raise_client_event(kEvClientWait, client, system_error_text(), fn, __LINE__);
        end = SessionEnd::kFailed;
        break;
      }
      const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
      if (n == 0) {  // the peer closed, or Close from another thread shut the socket
        if (!io.closed()) end = SessionEnd::kPeerClosed;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (io.closed()) break;
        raise_client_event(kEvClientReceive, client, system_error_text(), fn, __LINE__);
        end = SessionEnd::kFailed;
        break;
      }
      bytes_received_.fetch_add(uint64_t(n));
      if (framer.Feed(std::string_view(buffer, size_t(n)), delivery) ==
          SessionFramer::Result::kBad) {
        end = SessionEnd::kBadRecord;
        break;
      }
    }
    session->OnClose(io, end);
    session.reset();
  }
  {
    // Shutdown no longer touches the socket: its number may be reused once closed.
    std::lock_guard<std::mutex> g(list_lock_);
    w->session_socket = -1;
  }
  ::shutdown(s, SHUT_WR);
  ::close(s);
}

SessionIo::SessionIo(CGenericServer& server, const ClientContext& client, const sockaddr_in& peer,
                     uint32_t idle_timeout_ms)
    : server_(server), client_(client), peer_(peer), idle_timeout_ms_(idle_timeout_ms) {}

int SessionIo::socket() const { return client_.socket; }

bool SessionIo::stopping() const { return server_.stopping_.load(); }

int SessionIo::stop_fd() const { return server_.shutdown_event_->fd(); }

bool SessionIo::Send(std::string_view bytes) {
  std::lock_guard<std::mutex> g(send_lock_);
  return server_.SendBytes(client_.socket, bytes.data(), bytes.size(), 0, idle_timeout());
}

bool SessionIo::SendFile(int fd, uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> g(send_lock_);
  return server_.SendRegion(client_.socket, fd, offset, length, idle_timeout());
}

void SessionIo::Close() {
  if (closed_.exchange(true)) return;
  // Wakes the session's wait when another thread closes; sending stays possible.
  ::shutdown(client_.socket, SHUT_RD);
}

}  // namespace quilo
