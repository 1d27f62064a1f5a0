/*
 * Sets up and runs the data connection of one FTP session. Port and Pasv record an active target
 * or a passive listener in the shared Client under its lock. Open takes that setup for a single
 * transfer, clearing it, and either connects out to the target or accepts the peer on the
 * listener, sending the preliminary reply. StartTransfer marks the client busy and hands the
 * socket to a detached thread that runs the work function, clears the transfer state and sends the
 * final reply. The free functions are the work loops: a listing, a file sent with sendfile, and a
 * file received through a buffer.
 */
#include "ftp/ftp_data.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "ftp/ftp_replies.h"
#include "ftp/ftp_server.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace quilo::ftp {
namespace {

// Size of each listing batch and of the receive buffer; write_listing reserves 512 bytes more as
// room for the line that crosses this threshold.
constexpr size_t kTransferBufferSize = 32768;
// Applied to each data socket by set_buffer, as SO_RCVBUF or SO_SNDBUF.
constexpr int kDataSocketBuffer = 65536;
// How long Open waits for a passive client to connect, and how long ConnectActive waits for a
// connect to finish.
constexpr int kDataWaitMs = 10000;
// One sendfile call moves at most this much, so that a stop is seen between calls.
constexpr size_t kSendfileChunk = 4 << 20;

// sockaddr_in holds the address in network order while the session stores addresses in host order,
// so comparisons go through this.
uint32_t host_address(const sockaddr_in& a) { return ntohl(a.sin_addr.s_addr); }

// Only the buffer in the transfer's direction is enlarged: receive for uploads, send for downloads
// and listings. A failing setsockopt is ignored and the system default stays.
void set_buffer(int fd, bool receive) {
  int size = kDataSocketBuffer;
  setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
}

// Sends all of bytes on a data socket.
bool send_all(int fd, const char* p, size_t n) {
  // Loops because send may take fewer bytes than asked. MSG_NOSIGNAL makes a closed peer an error
  // rather than a SIGPIPE that would end the process. EINTR retries; any other error returns false
  // after part of the bytes may have gone out.
  while (n) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

}  // namespace

// Read under the client lock because the transfer thread clears transfer when it ends.
bool DataConnection::Transferring() {
  std::lock_guard<std::mutex> g(c_->lock);
  return c_->transfer != Transfer::kNone;
}

void DataConnection::Port(const Command& cmd) {
  // t stays empty when the argument is missing, a transfer is running or the parse fails, and each
  // of these gets the syntax reply below.
  std::optional<DataTarget> t;
  if (cmd.has_argument && !Transferring())
    t = cmd.verb == Verb::kPort ? parse_port_argument(cmd.argument)
                                : parse_eprt_argument(cmd.argument);
  {
    std::lock_guard<std::mutex> g(c_->lock);
    // Only back to the peer itself, on an unprivileged port: never a bounce elsewhere.
    if (t && check_data_target(*t, c_->peer_address) != TargetCheck::kAllowed) t.reset();
    // Accepting a target drops any passive listener, so whichever of PORT/EPRT and PASV/EPSV came
    // last is used.
    if (t) {
      c_->passive.reset();
      c_->mode = DataMode::kActive;
      c_->target = *t;
    }
  }
  if (!t) return (void)c_->Reply(kReplySyntax);
  c_->Reply(cmd.verb == Verb::kPort ? kReplyPort : kReplyEprt);
}

void DataConnection::Pasv(bool extended) {
  uint32_t local;
  {
    std::lock_guard<std::mutex> g(c_->lock);
    // local doubles as the busy flag: 0 leads to the already-connected reply below.
    if (c_->transfer != Transfer::kNone) {
      local = 0;
    } else {
      // A previous data setup is dropped.
      c_->passive.reset();
      c_->mode = DataMode::kNone;
      local = c_->local_address;
    }
  }
  if (local == 0) return (void)c_->Reply(kReplyAlreadyConnected);
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  uint16_t port = 0;
  if (s) {
    const uint16_t lowest = server_.lowest_data_port();
    const uint16_t count = server_.data_port_count();
    // The bind loop walks downward from this random port of the server's data range.
    uint32_t p = server_.RandomDataPort();
    // From a random port downwards, wrapping round, each port of the range once.
    for (uint32_t tried = 0; tried < count; ++tried) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(local);
      a.sin_port = htons(uint16_t(p));
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = uint16_t(p);
        break;
      }
      // At or below the lowest port the next try wraps to the top, lowest + count - 1. Example:
      // lowest 50000, count 10, start 50002 tries 50002, 50001, 50000, then 50009 down to 50003,
      // ten ports in all.
      p = (p <= lowest) ? uint32_t(lowest) + count - 1 : p - 1;
    }
  }
  // A failed socket leaves port 0 and short-circuits before listen. The backlog is 1 because a
  // setup serves only one data connection.
  if (!port || ::listen(s.get(), 1) != 0) return (void)c_->Reply(kReplyNoDataPort);
  {
    // The listener is stored only once it is listening; on failure mode stays kNone from above, so
    // a following transfer gets the bad-sequence reply.
    std::lock_guard<std::mutex> g(c_->lock);
    c_->passive = std::move(s);
    c_->mode = DataMode::kPassive;
  }
  // PASV gives the address as four bytes and the port as high and low byte: port 50001 is sent as
  // 195,81.
  if (extended)
    c_->Reply(strprintf(kReplyEpsv, unsigned(port)));
  else
    c_->Reply(strprintf(kReplyPasv, (local >> 24) & 255, (local >> 16) & 255, (local >> 8) & 255,
                        local & 255, unsigned(port >> 8), unsigned(port & 255)));
}

bool DataConnection::WaitFd(int fd, short events, int ms) {
  // Besides fd, the poll watches the session's stop descriptor and the cut descriptor. Either one
  // being readable counts as failure, so a stop ends a wait early. A timeout (r == 0) or a poll
  // error also returns false.
  pollfd p[3] = {{fd, events, 0}, {c_->stop_fd, POLLIN, 0}, {c_->cut.fd(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 3, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && p[0].revents && !p[1].revents && !p[2].revents;
  }
}

UniqueFd DataConnection::Open(bool receive, const std::string& preliminary) {
  DataMode mode = DataMode::kNone;
  DataTarget target;
  UniqueFd listener;
  uint32_t local, peer;
  bool busy;
  {
    // Everything needed is copied out under the lock, so the slow connect or accept below runs
    // without holding it.
    std::lock_guard<std::mutex> g(c_->lock);
    busy = c_->transfer != Transfer::kNone;
    if (!busy) {
      // The data setup serves this one transfer.
      mode = c_->mode;
      target = c_->target;
      // Moving the listener out leaves c_->passive empty; with mode reset to kNone, each PORT or
      // PASV serves one transfer only.
      listener = std::move(c_->passive);
      c_->mode = DataMode::kNone;
    }
    local = c_->local_address;
    peer = c_->peer_address;
  }
  if (busy) {
    c_->Reply(kReplyAlreadyConnected);
    return UniqueFd();
  }
  // No PORT, EPRT, PASV or EPSV was accepted since the last transfer.
  if (mode == DataMode::kNone) {
    c_->Reply(kReplyBadSequence);
    return UniqueFd();
  }
  UniqueFd data;
  if (mode == DataMode::kActive) {
    // Active mode sends the preliminary reply before connecting, so a failed connect is followed
    // by the can't-open reply.
    c_->Reply(preliminary.empty() ? std::string(kReplyOpeningData) : preliminary);
    data = ConnectActive(local, target, receive);
  } else {
    // One deadline covers the whole wait, so connections dropped for coming from another address
    // do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDataWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !WaitFd(listener.get(), POLLIN, int(left))) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      UniqueFd s(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
      // A failed accept is retried until the deadline.
      if (!s) continue;
      // Only the control connection's peer may take the data connection.
      if (host_address(from) != peer) continue;
      set_buffer(s.get(), receive);
      data = std::move(s);
      break;
    }
    // The listener is closed whether or not a connection came, so nothing else can connect on it
    // afterwards.
    listener.reset();
    // Passive mode sends the preliminary reply only once the peer has connected.
    if (data) c_->Reply(preliminary.empty() ? std::string(kReplyAccepted) : preliminary);
  }
  if (!data) c_->Reply(kReplyCantOpenData);
  return data;
}

// Binds the local end to a port of the server's data range, starting at a random one and going
// upward with wrap-around, then connects to the target.
UniqueFd DataConnection::ConnectActive(uint32_t local, const DataTarget& target, bool receive) {
  const uint16_t lowest = server_.lowest_data_port();
  const uint16_t count = server_.data_port_count();
  uint32_t p = server_.RandomDataPort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target.address);
  to.sin_port = htons(target.port);
  // A port of the range that cannot be bound (in use, or privileged for this process) or
  // connected from is passed over for the next one; a few tries, not the whole range.
  const uint32_t tries = count < 16 ? count : 16;
  // Example: lowest 50000, count 10, start 50008 tries 50008, 50009, 50000, and so on; at most ten
  // tries, since count is below 16.
  for (uint32_t i = 0; i < tries; ++i, p = (p + 1 >= uint32_t(lowest) + count) ? lowest : p + 1) {
    // Non-blocking, so the connect can be bounded by WaitFd and cut short by a stop.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return UniqueFd();
    set_buffer(s.get(), receive);
    int one = 1;
    // Lets a port of the range still in TIME_WAIT from an earlier connection be bound again.
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(local);
    a.sin_port = htons(uint16_t(p));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      // These errors mean this local port cannot be used toward the target, so the next port is
      // tried; any other immediate error ends the attempt.
      if (errno == EADDRINUSE || errno == EADDRNOTAVAIL) continue;
      if (errno != EINPROGRESS) return UniqueFd();
      if (!WaitFd(s.get(), POLLOUT, kDataWaitMs)) return UniqueFd();
      int err = 0;
      socklen_t len = sizeof err;
      // Once the socket is writable, SO_ERROR tells whether the connect succeeded.
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == EADDRINUSE || err == EADDRNOTAVAIL) continue;
      if (err != 0) return UniqueFd();
    }
    // The transfer loops use blocking calls, so non-blocking mode is switched off before the
    // socket is returned.
    const int flags = fcntl(s.get(), F_GETFL);
    fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    return s;
  }
  return UniqueFd();
}

void DataConnection::StartTransfer(Transfer kind, UniqueFd data,
                                   std::function<const char*(int data_fd)> work) {
  {
    // Set before the thread starts: transfer marks the session busy, aborted starts false, and
    // data_fd records the socket while it is open.
    std::lock_guard<std::mutex> g(c_->lock);
    c_->transfer = kind;
    c_->aborted = false;
    c_->data_fd = data.get();
  }
  // Matched by exactly one TransferEnded, either in the thread or in the catch block.
  server_.TransferStarted();
  // The thread holds its own reference, so the Client outlives the control connection while a
  // transfer runs.
  std::shared_ptr<Client> c = c_;
  CFtpServer* server = &server_;
  try {
    // The descriptor is released into the lambda and wrapped again there, so it closes in the
    // thread and not when this call returns.
    std::thread([c, server, work = std::move(work), fd = data.release()]() mutable {
      UniqueFd data(fd);
      const char* reply = work(data.get());
      bool free_now, quiet;
      {
        std::lock_guard<std::mutex> g(c->lock);
        // data_fd is cleared and the socket closed under the same lock, so code that reads data_fd
        // under the lock sees either the open socket or -1.
        c->data_fd = -1;
        data.reset();
        // Reset after each transfer, so a REST offset applies to one transfer only.
        c->restart = 0;
        c->transfer = Transfer::kNone;
        // An aborted transfer sends no final reply; with the control connection gone, nothing is
        // sent and the thread frees the client itself.
        quiet = c->aborted;
        free_now = !c->control_alive;
      }
      if (!quiet && !free_now) c->Reply(reply);
      // Wakes waiters on transfer_idle, who can now see transfer back at kNone.
      c->transfer_idle.notify_all();
      if (free_now) server->FreeClient(c);
      c.reset();
      server->TransferEnded();
    }).detach();
  } catch (...) {
    {
      // std::thread throws when it cannot start a thread; the busy state is undone, the server is
      // told, and the client gets the can't-open reply.
      std::lock_guard<std::mutex> g(c_->lock);
      c_->data_fd = -1;
      c_->transfer = Transfer::kNone;
    }
    server_.TransferEnded();
    server_.RaiseServer(kEvNoThread);
    c_->Reply(kReplyCantOpenData);
  }
}

bool write_listing(const std::string& directory, const ListOptions& options, bool nlst,
                   const std::function<bool(const std::string&)>& out) {
  // Read once, so every line is judged against the same recent-or-old cutoff.
  const int64_t now = int64_t(::time(nullptr));
  std::string buffer;
  buffer.reserve(kTransferBufferSize + 512);
  for (const ListEntry& e : read_entries(directory)) {
    if (!entry_listed(e, options, nlst)) continue;
    buffer += nlst ? nlst_line(e) : list_line(e, now, options.classify);
    // Lines are batched and handed out once the batch reaches the threshold; the last partial
    // batch goes out at the end, and an empty listing never calls out.
    if (buffer.size() >= kTransferBufferSize) {
      if (!out(buffer)) return false;
      buffer.clear();
    }
  }
  return buffer.empty() || out(buffer);
}

const char* send_listing(int data_fd, const std::string& directory, const ListOptions& options,
                         bool nlst) {
  // Each part goes out in full, or the listing stops at the first failed send.
  const bool ok = write_listing(directory, options, nlst, [data_fd](const std::string& part) {
    return send_all(data_fd, part.data(), part.size());
  });
  (void)ok;  // a listing cut short still ends with its 226
  return kReplyTransferComplete;
}

const char* send_file(int data_fd, const std::string& path, uint64_t offset) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return kReplyCantRetrieve;
  off_t pos = off_t(offset);
  for (;;) {
    // sendfile advances pos itself and returns 0 at end of file; an offset past the end gives 0 at
    // once and the complete reply.
    const ssize_t n = ::sendfile(data_fd, file.get(), &pos, kSendfileChunk);
    if (n > 0) continue;
    if (n == 0) return kReplyTransferComplete;
    if (errno == EINTR || errno == EAGAIN) continue;
    return kReplyCantRetrieve;
  }
}

const char* receive_file(int data_fd, const std::string& path, uint64_t offset) {
  // O_TRUNC only without an offset, so a restarted upload keeps the bytes before it; O_NOFOLLOW
  // refuses a final symlink, and 0666 is narrowed by the umask.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset ? 0 : O_TRUNC);
  UniqueFd file(::open(path.c_str(), flags, 0666));
  if (!file) return kReplyCantStore;
  if (offset && ::lseek(file.get(), off_t(offset), SEEK_SET) < 0) return kReplyCantStore;
  std::vector<uint8_t> buffer(kTransferBufferSize);
  size_t held = 0;
  for (;;) {
    // Bytes gather at buffer + held until the buffer is full, then go to the file in one write;
    // recv returning 0 means the peer closed and ends the loop.
    const ssize_t n = ::recv(data_fd, buffer.data() + held, buffer.size() - held, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kReplyCantStore;
    }
    if (n == 0) break;
    held += size_t(n);
    if (held == buffer.size()) {
      if (!write_all(file.get(), buffer.data(), held)) return kReplyCantStore;
      held = 0;
    }
  }
  // The remainder left after the peer closed.
  if (held && !write_all(file.get(), buffer.data(), held)) return kReplyCantStore;
  return kReplyTransferComplete;
}

}  // namespace quilo::ftp
