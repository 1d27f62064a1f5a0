#include "http/generic_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "platform/system_error.h"

namespace quilo {

namespace {

constexpr int kThreadExitCode = 4660;
constexpr int kStartupWaitMs = 30000;
// Client threads need little stack; small stacks keep thread start cheap and a thousand idle
// connections light.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kClientStackSize = 4 * 1024 * 1024;  // ThreadSanitizer frames are far larger
#else
constexpr size_t kClientStackSize = 512 * 1024;
#endif
// How long a client thread waits for another connection before it ends.
constexpr int kWorkerIdleMs = 5000;
// Largest length handed to one sendfile call.
constexpr size_t kSendfileChunk = 0x7FFFF000;

void* exit_code() { return reinterpret_cast<void*>(static_cast<intptr_t>(kThreadExitCode)); }

bool start_thread(pthread_t& t, void* (*fn)(void*), void* arg, size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) pthread_attr_setstacksize(&attr, stack);
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) errno = rc;
  return rc == 0;
}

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
  startup_failed_ = false;
  stopping_ = false;
  shutdown_event_ = std::make_unique<Event>(true);
  startup_event_ = std::make_unique<Event>(false);
  if (!shutdown_event_->valid() || !startup_event_->valid()) {
    raise_server_event(kEvCreateEvent, system_error_text(), "CGenericServer::Run", __LINE__);
    return 0;
  }

  if (!start_thread(accept_thread_, accept_main, this, 0)) {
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
  if (!start_thread(helper_thread_, helper_main, this, 0)) {
    raise_server_event(kEvThreadStart, std::strerror(errno), "CGenericServer::Run", __LINE__);
    shutdown_event_->set();
    pthread_join(accept_thread_, nullptr);
    return 0;
  }
  if (!startup_event_->wait(kStartupWaitMs)) {
    raise_server_event(kEvWaitTimeout, "WAIT_TIMEOUT", "CGenericServer::Run", __LINE__);
    shutdown_event_->set();
    pthread_join(accept_thread_, nullptr);
    pthread_join(helper_thread_, nullptr);
    startup_event_.reset();
    return 0;
  }
  startup_event_.reset();
  running_ = true;
  return 1;
}

bool CGenericServer::Shutdown() {
  if (!running_) return false;
  bool result = true;
  stopping_ = true;
  shutdown_event_->set();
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
  // Every client thread waits on the shutdown event too, so each ends and leaves the list.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (live_threads_.empty()) break;
    }
    usleep(100 * 1000);
  }
  // Threads waiting for another connection end now.
  {
    std::lock_guard<std::mutex> g(list_lock_);
    for (ClientWorker* w : idle_threads_) {
      w->quit = true;
      w->wake.notify_one();
    }
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (idle_threads_.empty()) break;
    }
    usleep(10 * 1000);
  }
  JoinFinished(true);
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

void CGenericServer::ClientWorkerLoop(ClientWorker* w) {
  // A peer that goes away while we write must give EPIPE, not a signal to the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::unique_lock<std::mutex> lock(list_lock_);
  for (;;) {
    ClientContext* job = std::exchange(w->job, nullptr);
    if (job) {
      lock.unlock();
      ClientThread(job);
      lock.lock();
      // The connection is over: from the live list to the idle one.
      if (!w->serving) {
        raise_client_event(kEvClientThreadNotFound, nullptr, "", "CGenericServer::CleanupThread",
                           __LINE__);
      } else {
        idle_threads_.splice(idle_threads_.end(), live_threads_, w->pos);
        w->serving = false;
      }
      continue;
    }
    if (w->quit) break;
    if (!w->wake.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                          [w] { return w->job != nullptr || w->quit; }))
      break;
  }
  finished_threads_.splice(finished_threads_.end(), idle_threads_, w->pos);
}

void CGenericServer::AcceptThread() {
  const char* fn = "CGenericServer::AcceptThread";
  auto fail_startup = [this] {
    startup_failed_ = true;
    startup_event_->set();
  };
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    raise_server_event(kEvSocketCreate, system_error_text(), fn, __LINE__);
    fail_startup();
    return;
  }
  // Connections this server closed first linger in TIME_WAIT; without this a restart could
  // not bind for a minute. Two listeners on one port are still refused.
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = bind_address_;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    int code = (err == EINVAL || err == EADDRINUSE) ? kEvBindInUse
               : err == EADDRNOTAVAIL               ? kEvBindNotAvailable
                                                    : kEvBindOther;
    raise_server_event(code, system_error_text(err), fn, __LINE__);
    ::close(listener);
    fail_startup();
    return;
  }
  if (port_ == 0) {  // a port chosen by the system: remember which
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
      port_ = ntohs(bound.sin_port);
  }
  if (::listen(listener, SOMAXCONN) != 0) {
    raise_server_event(kEvListen, system_error_text(), fn, __LINE__);
    ::close(listener);
    fail_startup();
    return;
  }
  startup_event_->set();

  for (;;) {
    int r = wait_socket(*shutdown_event_, listener, POLLIN, -1);
    if (r == -1) break;
    if (r == -2) {
      raise_server_event(kEvWaitEvents, system_error_text(), fn, __LINE__);
      break;
    }
    // Take every connection that is waiting.
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        raise_server_event(kEvAccept, system_error_text(err), fn, __LINE__);
        // Out of descriptors or memory: the pending connection stays readable, so pause
        // instead of spinning on it.
        if (shutdown_event_->wait(100)) goto done;
        break;
      }
      const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
      AddClient(s, text, ntohs(peer.sin_port));
    }
  }
done:
  ::shutdown(listener, SHUT_WR);
  ::close(listener);
}

void CGenericServer::AddClient(int socket, const char* address, uint16_t port) {
  OnClientAccepted(address, port);
  {
    std::lock_guard<std::mutex> g(addresses_lock_);
    if (known_addresses_.insert(address).second) client_addresses_.emplace_back(address);
  }
  accepted_.fetch_add(1);

  std::lock_guard<std::mutex> client_guard(client_lock_);
  auto* client = new ClientContext;
  client->server = this;
  client->socket = socket;
  std::snprintf(client->address, sizeof client->address, "%s", address);
  client->port = port;
  ClientWorker* waiting = nullptr;
  ClientWorker* fresh = nullptr;
  {
    std::lock_guard<std::mutex> list_guard(list_lock_);
    if (!idle_threads_.empty()) {
      waiting = idle_threads_.back();
      waiting->job = client;
      waiting->serving = true;
      live_threads_.splice(live_threads_.end(), idle_threads_, waiting->pos);
    } else {
      // On the live list before its thread runs, so that it is there when the thread ends.
      fresh = new ClientWorker;
      fresh->server = this;
      fresh->job = client;
      fresh->serving = true;
      fresh->pos = live_threads_.insert(live_threads_.end(), fresh);
    }
  }
  if (waiting) {
    // Woken outside the lock, so it does not wake only to wait for the lock.
    waiting->wake.notify_one();
    return;
  }
  if (!start_thread(fresh->thread, client_main, fresh, kClientStackSize)) {
    raise_client_event(kEvClientThreadStart, client, std::strerror(errno),
                       "CGenericServer::AddClient", __LINE__);
    {
      std::lock_guard<std::mutex> list_guard(list_lock_);
      live_threads_.erase(fresh->pos);
    }
    ::close(socket);
    delete client;
    delete fresh;
  }
}

bool CGenericServer::WaitWritable(int socket) {
  int timeout = idle_timeout_ms_ ? int(idle_timeout_ms_) : -1;
  int r = wait_socket(*shutdown_event_, socket, POLLOUT, timeout);
  if (r == 1) return true;
  errno = r == 0 ? ETIMEDOUT : r == -1 ? ECANCELED : errno;
  return false;
}

bool CGenericServer::Transmit(int socket, const std::string& head, const FileHandle& file,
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
  size_t sent = 0;
  while (sent < head.size()) {
    ssize_t n = ::send(socket, head.data() + sent, head.size() - sent,
                       MSG_NOSIGNAL | (length ? MSG_MORE : 0));
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(socket)) return false;
    } else {
      return false;
    }
  }
  off_t pos = off_t(offset);
  while (length > 0) {
    size_t chunk = length > kSendfileChunk ? kSendfileChunk : size_t(length);
    ssize_t n = ::sendfile(socket, file.get(), &pos, chunk);
    if (n > 0) {
      length -= uint64_t(n);
    } else if (n == 0) {
      errno = EIO;  // the file became shorter than its header said
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(socket)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void CGenericServer::ClientThread(ClientContext* client) {
  const char* fn = "CGenericServer::ClientThread";

  const int s = client->socket;
  const int timeout = idle_timeout_ms_ ? int(idle_timeout_ms_) : -1;
  std::string request;
  // On the stack and not cleared: the thread's stack comes from the thread library's cache,
  // so a new connection touches no fresh memory.
  char buffer[kReceiveSize];
  bool answered = false;
  bool wait_first = false;  // a new connection usually has its request waiting already
  for (;;) {
    if (wait_first) {
      int r = wait_socket(*shutdown_event_, s, POLLIN, timeout);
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
    FileHandle file;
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
    request.clear();
    request.shrink_to_fit();
  }
  if (!answered) ::shutdown(s, SHUT_WR);
  CleanupThread(client);
}

void CGenericServer::CleanupThread(ClientContext* client) {
  ::close(client->socket);  // already shut down for sending by the client thread
  // The record belongs to this thread alone; its worker leaves the live list next.
  delete client;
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

}  // namespace quilo
