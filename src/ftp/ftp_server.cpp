#include "ftp/ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ftp/ftp_command.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_path.h"
#include "ftp/ftp_replies.h"
#include "platform/attribute_stream.h"
#include "platform/event.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace ftp {

constexpr size_t kTransferBufferSize = 32768;
constexpr int kDataSocketBuffer = 65536;
constexpr int kDataWaitMs = 10000;
constexpr uint32_t kControlSendWaitMs = 60000;
// One sendfile call moves at most this much, so that a stop is seen between calls.
constexpr size_t kSendfileChunk = 4 << 20;

struct Account {
  std::string name;
  std::string password;
  std::string root;
  unsigned rights = 0;
  int logged_in = 0;
  int max_logins = 0;
  bool deleted = false;
};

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
  bool Reply(const std::string& text) {
    bool sent = false;
    {
      std::lock_guard<std::mutex> g(io_lock);
      if (io) sent = io->Send(text + "\r\n");
    }
    if (sent) server->RaiseClient(kEvSent, *this, text);
    return sent;
  }

  // Stops a running transfer's data connection (the thread then ends by itself).
  void AbortDataLocked() {
    aborted = true;
    if (data_fd >= 0) ::shutdown(data_fd, SHUT_RDWR);
  }
};

namespace {

uint32_t host_address(const sockaddr_in& a) { return ntohl(a.sin_addr.s_addr); }

bool has_right(const Client& c, unsigned right) {
  return c.account && (c.account->rights & right) != 0;
}

void set_buffer(int fd, bool receive) {
  int size = kDataSocketBuffer;
  setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
}

bool is_regular(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sends all of bytes on a data socket.
bool send_all(int fd, const char* p, size_t n) {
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

// The handler of one control connection.
class Session final : public ISession {
 public:
  Session(CFtpServer& server, std::shared_ptr<Client> client)
      : server_(server), c_(std::move(client)) {}

  void OnOpen(SessionIo& io) override {
    {
      std::lock_guard<std::mutex> g(c_->io_lock);
      c_->io = &io;
      c_->stop_fd = io.stop_fd();
    }
    // Sends wait at most this long for a peer that takes nothing; the session itself has no
    // idle limit (OnIdle keeps it).
    io.SetIdleTimeout(kControlSendWaitMs);
    c_->Reply(kReplyGreeting);
  }

  bool OnIdle(SessionIo&) override { return true; }

  void OnOversized(SessionIo&, std::string_view) override { c_->Reply(kReplyLineTooLong); }

  void OnRecord(SessionIo& io, std::string_view line) override {
    server_.RaiseClient(kEvReceived, *c_, loggable_command(line));
    Command cmd = parse_command(line);
    if (cmd.verb == Verb::kUnknown) {
      c_->Reply(kReplyUnknown);
      return;
    }
    if (cmd.verb == Verb::kQuit) {
      c_->Reply(kReplyGoodbye);
      server_.RaiseClient(kEvDisconnected, *c_, "");
      quit_ = true;
      io.Close();
      return;
    }
    if (cmd.verb == Verb::kUser) return User(cmd);
    if (cmd.verb == Verb::kPass) return Pass(io, cmd);
    bool logged_in;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      logged_in = c_->logged_in;
    }
    if (!logged_in) {
      c_->Reply(kReplyLoginFirst);
      return;
    }
    Execute(cmd);
  }

  void OnClose(SessionIo&, SessionEnd end) override {
    if (!quit_) server_.RaiseClient(kEvDisconnected, *c_, "");
    {
      std::lock_guard<std::mutex> g(c_->io_lock);
      c_->io = nullptr;
    }
    bool free_now;
    {
      std::unique_lock<std::mutex> g(c_->lock);
      c_->control_alive = false;
      if (end == SessionEnd::kShutdown || c_->cut_off) {
        // Stopping: the transfer ends with the control connection.
        c_->AbortDataLocked();
        c_->cut.set();
        c_->transfer_idle.wait(g, [&] { return c_->transfer == Transfer::kNone; });
      }
      free_now = c_->transfer == Transfer::kNone;
      // Otherwise the transfer thread frees the session when it ends.
    }
    if (free_now) server_.FreeClient(c_);
  }

 private:
  // ---- login ----

  void LogOutLocked() {
    if (c_->logged_in && c_->account) {
      std::lock_guard<std::mutex> a(server_.account_lock_);
      c_->account->logged_in--;
    }
    c_->logged_in = false;
    c_->account.reset();
    c_->info.user.clear();
    c_->cwd = "/";
  }

  void User(const Command& cmd) {
    const char* reply;
    bool logged = false;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      LogOutLocked();
      if (!cmd.has_argument) {
        reply = kReplyArgumentCount;
      } else if (auto acc = server_.FindAccount(cmd.argument)) {
        c_->account = acc;
        if (acc->password.empty()) {
          std::lock_guard<std::mutex> a(server_.account_lock_);
          if (acc->max_logins == 0 || acc->logged_in < acc->max_logins) {
            acc->logged_in++;
            c_->logged_in = true;
            c_->info.user = acc->name;
            logged = true;
            reply = kReplyLoggedIn;
          } else {
            reply = kReplyTooManyUsers;
          }
        } else {
          reply = kReplyPasswordRequired;
        }
      } else {
        reply = kReplyUnknownUser;
      }
    }
    c_->Reply(reply);
    if (logged) server_.RaiseClient(kEvLoggedIn, *c_, "");
  }

  void Pass(SessionIo& io, const Command& cmd) {
    PassDecision d;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      PassInput in;
      in.pass_count = ++c_->pass_count;
      in.logged_in = c_->logged_in;
      in.has_argument = cmd.has_argument;
      std::lock_guard<std::mutex> a(server_.account_lock_);
      if (c_->account && !c_->account->deleted) {
        const Account& acc = *c_->account;
        in.account_chosen = true;
        in.account_has_password = !acc.password.empty();
        in.password_matches = cmd.argument == acc.password;
        in.logins_exhausted = acc.max_logins != 0 && acc.logged_in >= acc.max_logins;
      }
      d = decide_pass(in);
      if (d.log_in) {
        c_->account->logged_in++;
        c_->logged_in = true;
        c_->info.user = c_->account->name;
      }
    }
    if (d.reply) c_->Reply(d.reply);
    if (d.log_in) server_.RaiseClient(kEvLoggedIn, *c_, "");
    if (d.close) {
      server_.RaiseClient(kEvTooManyPass, *c_, "");
      io.Close();
    }
  }

  // ---- commands after login ----

  FilePath Resolve(const std::string& argument) {
    std::lock_guard<std::mutex> g(c_->lock);
    return resolve_path(c_->account->root, c_->cwd, argument);
  }

  bool Allowed(unsigned right, const char* denied = kReplyPermissionDenied) {
    bool ok;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      ok = has_right(*c_, right);
    }
    if (!ok) c_->Reply(denied);
    return ok;
  }

  bool Transferring() {
    std::lock_guard<std::mutex> g(c_->lock);
    return c_->transfer != Transfer::kNone;
  }

  void Execute(const Command& cmd) {
    const std::string& arg = cmd.argument;
    const bool has = cmd.has_argument;
    switch (cmd.verb) {
      case Verb::kNoop:
      case Verb::kAllo: c_->Reply(kReplyNoop); return;
      case Verb::kSyst: c_->Reply(kReplySyst); return;
      case Verb::kHelp: c_->Reply(kReplyHelp); return;
      case Verb::kFeat: c_->Reply(kReplyFeat); return;
      case Verb::kOpts: c_->Reply(has ? kReplyOptionUnknown : kReplyArgumentCount); return;
      case Verb::kClnt:
        if (!has) return (void)c_->Reply(kReplyArgumentCount);
        server_.RaiseClient(kEvClnt, *c_, arg);
        c_->Reply(kReplyOk);
        return;
      case Verb::kStru:
        if (!has) return (void)c_->Reply(kReplyArgumentCount);
        c_->Reply(arg == "F" ? kReplyStru : kReplyStruFailed);
        return;
      case Verb::kMode:
        if (!has) return (void)c_->Reply(kReplyArgumentCount);
        if (arg == "S") c_->Reply(kReplyModeS);
        else if (arg == "Z") c_->Reply(kReplyModeZ);
        else c_->Reply(strprintf(kReplyModeOther, arg.c_str()));
        return;
      case Verb::kType: return Type(cmd);
      case Verb::kPwd: {
        std::string cwd;
        {
          std::lock_guard<std::mutex> g(c_->lock);
          cwd = c_->cwd;
        }
        c_->Reply(strprintf(kReplyPwd, cwd.c_str()));
        return;
      }
      case Verb::kCwd: return Cwd(cmd);
      case Verb::kCdup: {
        {
          std::lock_guard<std::mutex> g(c_->lock);
          c_->cwd = virtual_path(c_->cwd, "..");
        }
        c_->Reply(kReplyCdup);
        return;
      }
      case Verb::kMdtm: {
        if (!has) return (void)c_->Reply(kReplyArgumentCount);
        FilePath p = Resolve(arg);
        struct stat st{};
        if (p.exists && ::stat(p.path.c_str(), &st) == 0)
          c_->Reply(mdtm_text(int64_t(st.st_mtim.tv_sec)));
        else
          c_->Reply(kReplyNoSuchFileOrDir);
        return;
      }
      case Verb::kSize: {
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        struct stat st{};
        if (p.exists && is_regular(p.path, &st))
          c_->Reply(strprintf("213 %lld", static_cast<long long>(st.st_size)));
        else
          c_->Reply(kReplyNoSuchFile);
        return;
      }
      case Verb::kRest: {
        std::optional<uint64_t> offset;
        if (has && !Transferring()) offset = parse_restart_offset(arg);
        if (!offset) return (void)c_->Reply(kReplySyntax);
        {
          std::lock_guard<std::mutex> g(c_->lock);
          c_->restart = *offset;
        }
        c_->Reply(kReplyRest);
        return;
      }
      case Verb::kPort:
      case Verb::kEprt: return Port(cmd);
      case Verb::kPasv:
      case Verb::kEpsv: return Pasv(cmd.verb == Verb::kEpsv);
      case Verb::kList:
      case Verb::kNlst:
      case Verb::kStat: return List(cmd);
      case Verb::kRetr: return Retr(cmd);
      case Verb::kStor:
      case Verb::kAppe:
      case Verb::kStou: return Store(cmd);
      case Verb::kDele: {
        if (!Allowed(kRightDelete)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        struct stat st{};
        if (!p.exists || !is_regular(p.path, &st)) return (void)c_->Reply(kReplyNoSuchFile);
        c_->Reply(::unlink(p.path.c_str()) == 0 ? kReplyDele : kReplyDeleFailed);
        return;
      }
      case Verb::kRnfr: {
        if (!Allowed(kRightDelete)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        if (!p.exists) return (void)c_->Reply(kReplyNoSuchFileOrDir);
        {
          std::lock_guard<std::mutex> g(c_->lock);
          c_->has_rename = true;
          c_->rename_from = p.path;
        }
        c_->Reply(kReplyRnfr);
        return;
      }
      case Verb::kRnto: {
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        std::string from;
        bool had;
        {
          std::lock_guard<std::mutex> g(c_->lock);
          had = c_->has_rename;
          from = std::move(c_->rename_from);
          c_->has_rename = false;
          c_->rename_from.clear();
        }
        bool ok = had && p.ok && Rename(from, p.path);
        c_->Reply(ok ? kReplyRnto : kReplyRntoFailed);
        return;
      }
      case Verb::kMkd: {
        if (!Allowed(kRightMakeDir)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        struct stat st{};
        if (!p.ok || ::lstat(p.path.c_str(), &st) == 0) return (void)c_->Reply(kReplyExists);
        c_->Reply(::mkdir(p.path.c_str(), 0777) == 0 ? kReplyMkd : kReplyMkdFailed);
        return;
      }
      case Verb::kRmd: {
        if (!Allowed(kRightRemoveDir)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        if (!p.exists) return (void)c_->Reply(kReplyDirNotFound);
        c_->Reply(::rmdir(p.path.c_str()) == 0 ? kReplyRmd : kReplyRmdFailed);
        return;
      }
      case Verb::kAbor: return Abor();
      case Verb::kSite: return Site(cmd);
      default: c_->Reply(kReplyUnknown); return;
    }
  }

  // A rename never replaces an existing entry (as on the file systems clients expect).
  static bool Rename(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  void Type(const Command& cmd) {
    if (!cmd.has_argument) return (void)c_->Reply(kReplyArgumentCount);
    const char t = char(cmd.argument[0] & ~0x20);
    if (t == 'A' || t == 'I') {
      std::lock_guard<std::mutex> g(c_->lock);
      c_->binary = t == 'I';
    }
    c_->Reply(t == 'A' ? kReplyTypeAscii : t == 'I' ? kReplyTypeBinary : kReplyTypeUnknown);
  }

  void Cwd(const Command& cmd) {
    if (!cmd.has_argument) return (void)c_->Reply(kReplyArgumentCount);
    FilePath p = Resolve(cmd.argument);
    if (!p.exists || !is_directory(p.path)) return (void)c_->Reply(kReplyNoSuchFileOrDir);
    {
      std::lock_guard<std::mutex> g(c_->lock);
      c_->cwd = p.virt;
    }
    c_->Reply(kReplyCwd);
    server_.RaiseClient(kEvChangedDir, *c_, p.virt);
  }

  void Port(const Command& cmd) {
    std::optional<DataTarget> t;
    if (cmd.has_argument && !Transferring())
      t = cmd.verb == Verb::kPort ? parse_port_argument(cmd.argument)
                                  : parse_eprt_argument(cmd.argument);
    {
      std::lock_guard<std::mutex> g(c_->lock);
      // Only back to the peer itself, on an unprivileged port: never a bounce elsewhere.
      if (t && check_data_target(*t, c_->peer_address) != TargetCheck::kAllowed) t.reset();
      if (t) {
        c_->passive.reset();
        c_->mode = DataMode::kActive;
        c_->target = *t;
      }
    }
    if (!t) return (void)c_->Reply(kReplySyntax);
    c_->Reply(cmd.verb == Verb::kPort ? kReplyPort : kReplyEprt);
  }

  void Pasv(bool extended) {
    uint32_t local;
    {
      std::lock_guard<std::mutex> g(c_->lock);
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
        p = (p <= lowest) ? uint32_t(lowest) + count - 1 : p - 1;
      }
    }
    if (!port || ::listen(s.get(), 1) != 0) return (void)c_->Reply(kReplyNoDataPort);
    {
      std::lock_guard<std::mutex> g(c_->lock);
      c_->passive = std::move(s);
      c_->mode = DataMode::kPassive;
    }
    if (extended)
      c_->Reply(strprintf(kReplyEpsv, unsigned(port)));
    else
      c_->Reply(strprintf(kReplyPasv, (local >> 24) & 255, (local >> 16) & 255, (local >> 8) & 255,
                          local & 255, unsigned(port >> 8), unsigned(port & 255)));
  }

  // Waits for fd to become ready (events) while the session and the server run; ms at most.
  bool WaitFd(int fd, short events, int ms) {
    pollfd p[3] = {{fd, events, 0}, {c_->stop_fd, POLLIN, 0}, {c_->cut.fd(), POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, 3, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && p[0].revents && !p[1].revents && !p[2].revents;
    }
  }

  // Opens the data connection before a listing or transfer. An invalid result means a reply
  // has been sent.
  UniqueFd OpenData(bool receive, const std::string& preliminary = std::string()) {
    DataMode mode = DataMode::kNone;
    DataTarget target;
    UniqueFd listener;
    uint32_t local, peer;
    bool busy;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      busy = c_->transfer != Transfer::kNone;
      if (!busy) {
        // The data setup serves this one transfer.
        mode = c_->mode;
        target = c_->target;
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
    if (mode == DataMode::kNone) {
      c_->Reply(kReplyBadSequence);
      return UniqueFd();
    }
    UniqueFd data;
    if (mode == DataMode::kActive) {
      c_->Reply(preliminary.empty() ? std::string(kReplyOpeningData) : preliminary);
      data = ConnectActive(local, target, receive);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDataWaitMs);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitFd(listener.get(), POLLIN, int(left))) break;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        UniqueFd s(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (!s) continue;
        // Only the control connection's peer may take the data connection.
        if (host_address(from) != peer) continue;
        set_buffer(s.get(), receive);
        data = std::move(s);
        break;
      }
      listener.reset();
      if (data) c_->Reply(preliminary.empty() ? std::string(kReplyAccepted) : preliminary);
    }
    if (!data) c_->Reply(kReplyCantOpenData);
    return data;
  }

  UniqueFd ConnectActive(uint32_t local, const DataTarget& target, bool receive) {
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
    for (uint32_t i = 0; i < tries; ++i, p = (p + 1 >= uint32_t(lowest) + count) ? lowest : p + 1) {
      UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!s) return UniqueFd();
      set_buffer(s.get(), receive);
      int one = 1;
      setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(local);
      a.sin_port = htons(uint16_t(p));
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno == EADDRINUSE || errno == EADDRNOTAVAIL) continue;
        if (errno != EINPROGRESS) return UniqueFd();
        if (!WaitFd(s.get(), POLLOUT, kDataWaitMs)) return UniqueFd();
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == EADDRINUSE || err == EADDRNOTAVAIL) continue;
        if (err != 0) return UniqueFd();
      }
      const int flags = fcntl(s.get(), F_GETFL);
      fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
      return s;
    }
    return UniqueFd();
  }

  // Starts the transfer thread on an open data connection.
  void StartTransfer(Transfer kind, UniqueFd data, std::function<const char*(int data_fd)> work) {
    {
      std::lock_guard<std::mutex> g(c_->lock);
      c_->transfer = kind;
      c_->aborted = false;
      c_->data_fd = data.get();
    }
    server_.TransferStarted();
    std::shared_ptr<Client> c = c_;
    CFtpServer* server = &server_;
    try {
      std::thread([c, server, work = std::move(work), fd = data.release()]() mutable {
        UniqueFd data(fd);
        const char* reply = work(data.get());
        bool free_now, quiet;
        {
          std::lock_guard<std::mutex> g(c->lock);
          c->data_fd = -1;
          data.reset();
          c->restart = 0;
          c->transfer = Transfer::kNone;
          quiet = c->aborted;
          free_now = !c->control_alive;
        }
        if (!quiet && !free_now) c->Reply(reply);
        c->transfer_idle.notify_all();
        if (free_now) server->FreeClient(c);
        c.reset();
        server->TransferEnded();
      }).detach();
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->data_fd = -1;
        c_->transfer = Transfer::kNone;
      }
      server_.TransferEnded();
      server_.RaiseServer(kEvNoThread);
      c_->Reply(kReplyCantOpenData);
    }
  }

  void List(const Command& cmd) {
    const bool stat = cmd.verb == Verb::kStat;
    if (stat && !cmd.has_argument) return (void)c_->Reply(kReplyStat);
    if (!Allowed(kRightList)) return;
    if (Transferring()) return (void)c_->Reply(kReplyAlreadyConnected);
    std::string path_arg;
    const ListOptions options = parse_list_argument(cmd.argument, &path_arg);
    FilePath p = Resolve(path_arg);
    if (!p.exists) return (void)c_->Reply(kReplyNoSuchFileOrDir);
    const bool nlst = cmd.verb == Verb::kNlst;
    auto produce = [options, nlst, path = p.path](const std::function<bool(const std::string&)>& out) {
      const int64_t now = int64_t(::time(nullptr));
      std::string buffer;
      buffer.reserve(kTransferBufferSize + 512);
      for (const ListEntry& e : read_entries(path)) {
        if (!entry_listed(e, options, nlst)) continue;
        buffer += nlst ? nlst_line(e) : list_line(e, now, options.classify);
        if (buffer.size() >= kTransferBufferSize) {
          if (!out(buffer)) return false;
          buffer.clear();
        }
      }
      return buffer.empty() || out(buffer);
    };
    if (stat) {
      // The listing goes over the control connection.
      std::string text = std::string(kReplyStatusBegin) + "\r\n";
      produce([&](const std::string& part) { text += part; return true; });
      text += kReplyStatusEnd;
      c_->Reply(text);
      return;
    }
    UniqueFd data = OpenData(false);
    if (!data) return;
    server_.RaiseClient(kEvListing, *c_, p.virt);
    StartTransfer(Transfer::kListing, std::move(data), [produce](int fd) {
      const bool ok = produce([fd](const std::string& part) { return send_all(fd, part.data(), part.size()); });
      (void)ok;  // a listing cut short still ends with its 226
      return kReplyTransferComplete;
    });
  }

  void Retr(const Command& cmd) {
    if (!Allowed(kRightRetrieve)) return;
    if (!cmd.has_argument) return (void)c_->Reply(kReplySyntax);
    FilePath p = Resolve(cmd.argument);
    struct stat st{};
    if (!p.exists || !is_regular(p.path, &st)) return (void)c_->Reply(kReplyFileNotFound);
    UniqueFd data = OpenData(false);
    if (!data) return;
    uint64_t offset;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      offset = c_->restart;
    }
    server_.RaiseClient(kEvDownloading, *c_, p.virt);
    StartTransfer(Transfer::kDownloading, std::move(data), [path = p.path, offset](int fd) {
      UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file) return kReplyCantRetrieve;
      off_t pos = off_t(offset);
      for (;;) {
        const ssize_t n = ::sendfile(fd, file.get(), &pos, kSendfileChunk);
        if (n > 0) continue;
        if (n == 0) return kReplyTransferComplete;
        if (errno == EINTR || errno == EAGAIN) continue;
        return kReplyCantRetrieve;
      }
    });
  }

  void Store(const Command& cmd) {
    if (!Allowed(kRightStore)) return;
    const bool unique = cmd.verb == Verb::kStou;
    if (!unique && !cmd.has_argument) return (void)c_->Reply(kReplySyntax);
    FilePath p;
    std::string preliminary;
    if (unique) {
      for (int i = 0; i < 20 && !p.ok; ++i) {
        std::string name = strprintf("file.%u", server_.RandomNumber() % 9999999u);
        FilePath q = Resolve(name);
        if (q.ok && !q.exists) {
          p = std::move(q);
          // The one preliminary reply of the transfer names the file.
          preliminary = strprintf(kReplyStou, name.c_str());
        }
      }
    } else {
      p = Resolve(cmd.argument);
    }
    // An upload never lands outside the root: a name that cannot be resolved is refused.
    if (!p.ok) return (void)c_->Reply(kReplyCantStore);
    if (Transferring()) return (void)c_->Reply(kReplyAlreadyConnected);
    uint64_t offset = 0;
    if (cmd.verb == Verb::kAppe) {
      struct stat st{};
      offset = (p.exists && ::stat(p.path.c_str(), &st) == 0) ? uint64_t(st.st_size) : 0;
      std::lock_guard<std::mutex> g(c_->lock);
      c_->restart = offset;
    } else {
      std::lock_guard<std::mutex> g(c_->lock);
      offset = c_->restart;
    }
    UniqueFd data = OpenData(true, preliminary);
    if (!data) return;
    server_.RaiseClient(kEvUploading, *c_, p.virt);
    StartTransfer(Transfer::kUploading, std::move(data), [path = p.path, offset](int fd) {
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset ? 0 : O_TRUNC);
      UniqueFd file(::open(path.c_str(), flags, 0666));
      if (!file) return kReplyCantStore;
      if (offset && ::lseek(file.get(), off_t(offset), SEEK_SET) < 0) return kReplyCantStore;
      std::vector<uint8_t> buffer(kTransferBufferSize);
      size_t held = 0;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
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
      if (held && !write_all(file.get(), buffer.data(), held)) return kReplyCantStore;
      return kReplyTransferComplete;
    });
  }

  void Abor() {
    bool was;
    {
      std::unique_lock<std::mutex> g(c_->lock);
      was = c_->transfer != Transfer::kNone;
      if (was) {
        c_->AbortDataLocked();
        c_->transfer_idle.wait(g, [&] { return c_->transfer == Transfer::kNone; });
      }
    }
    if (was) c_->Reply(kReplyAborted);
    c_->Reply(kReplyAbor);
  }

  void Site(const Command& cmd) {
    std::string_view a = cmd.argument;
    if (!(a.size() > 6 && istarts_with(a, "CHMOD "))) return (void)c_->Reply(kReplySiteSyntax);
    if (!Allowed(kRightStore, kReplyChmodDenied)) return;
    a.remove_prefix(6);
    const size_t space = a.find(' ');
    std::string_view mode = a.substr(0, space);
    std::string_view path = space == std::string_view::npos ? std::string_view() : a.substr(space + 1);
    FilePath p;
    if (!mode.empty() && mode.size() <= 4 && !path.empty() && path.size() <= kMaxPath)
      p = Resolve(std::string(path));
    if (!p.exists) return (void)c_->Reply(kReplyChmodSyntax);
    // Four octal digits, padded on the left with "0".
    std::string digits = std::string(4 - mode.size(), '0') + std::string(mode);
    unsigned value = 0;
    for (char d : digits) value = value * 8 + unsigned(uint8_t(d) - uint8_t('0'));
    // The permission bits only: the symbolic-link mark that the NFS server keeps stays.
    if (set_attribute_permissions(p.path, uint16_t(value))) {
      c_->Reply(kReplyChmod);
    } else {
      c_->Reply(kReplyChmodFailed);
      server_.RaiseClient(kEvSiteFailed, *c_, cmd.argument);
    }
  }

  CFtpServer& server_;
  std::shared_ptr<Client> c_;
  bool quit_ = false;
};

}  // namespace ftp

using ftp::Account;
using ftp::Client;

CFtpServer::CFtpServer()
    : CGenericServer(SessionOptions::Lines(ftp::kMaxCommandLine, ftp::kCommandLineEnds, true)),
      random_(uint32_t(::time(nullptr))) {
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
  return uint16_t(lowest_port_ + random_() % port_count_);
}

bool CFtpServer::CreateAccount(const std::string& name, const std::string& password,
                               const std::string& root_in, unsigned rights) {
  struct stat st{};
  if (root_in.empty() || ::stat(root_in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    RaiseAccount(ftp::kEvAccountBadRoot, name, root_in);
    return false;
  }
  if (name.empty() || name.size() > ftp::kMaxAccountName ||
      password.size() > ftp::kMaxAccountPassword || root_in.size() > ftp::kMaxPath)
    return false;
  std::string root = root_in;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  {
    std::lock_guard<std::mutex> g(account_lock_);
    for (const auto& a : accounts_)
      if (a->name == name) return false;
    auto a = std::make_shared<Account>();
    a->name = name;
    a->password = password;
    a->root = root;
    a->rights = rights & ftp::kAllRights;
    accounts_.push_back(std::move(a));
  }
  RaiseAccount(ftp::kEvAccountCreated, name, ftp::masked_password(password));
  return true;
}

bool CFtpServer::RemoveAccount(const std::string& name) {
  std::shared_ptr<Account> gone;
  {
    std::lock_guard<std::mutex> g(account_lock_);
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      if ((*it)->name == name) {
        gone = *it;
        gone->deleted = true;
        accounts_.erase(it);
        break;
      }
    }
  }
  if (!gone) return false;
  {
    // Sessions logged in with it are cut off; the others forget it.
    std::lock_guard<std::mutex> c(client_lock_);
    for (const auto& client : clients_) {
      std::lock_guard<std::mutex> l(client->lock);
      if (client->account != gone) continue;
      if (!client->logged_in) {
        client->account.reset();
        continue;
      }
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

size_t CFtpServer::account_count() const {
  std::lock_guard<std::mutex> g(account_lock_);
  return accounts_.size();
}

size_t CFtpServer::client_count() const {
  std::lock_guard<std::mutex> g(client_lock_);
  return clients_.size();
}

std::shared_ptr<Account> CFtpServer::FindAccount(const std::string& name) {
  std::lock_guard<std::mutex> g(account_lock_);
  for (const auto& a : accounts_)
    if (a->name == name) return a;
  return nullptr;
}

int CFtpServer::StartListening(uint32_t bind_address, uint16_t port) {
  {
    std::lock_guard<std::mutex> g(server_lock_);
    if (listening_) return 0;
  }
  // The control connection has no idle timeout.
  if (!Run(bind_address, port, 0)) return 0;
  {
    std::lock_guard<std::mutex> g(server_lock_);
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
    listening_ = false;
  }
  // Transfers whose control connection has already ended stop too.
  {
    std::lock_guard<std::mutex> g(client_lock_);
    for (const auto& client : clients_) {
      std::lock_guard<std::mutex> l(client->lock);
      client->cut.set();
      client->AbortDataLocked();
    }
  }
  Shutdown();
  RaiseServer(ftp::kEvStoppedListening);
  std::unique_lock<std::mutex> g(transfer_lock_);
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
  c->peer_address = ftp::host_address(peer);
  c->local_address = ftp::host_address(local);
  c->info.address = ipv4_text(peer.sin_addr.s_addr);
  c->info.server_address = ipv4_text(local.sin_addr.s_addr);
  {
    std::lock_guard<std::mutex> g(client_lock_);
    clients_.push_back(c);
  }
  RaiseClient(ftp::kEvNewClient, *c, std::string());
  // Keep the data connections from blocking a stop: nothing else to set up here.
  return std::make_unique<ftp::Session>(*this, std::move(c));
}

void CFtpServer::FreeClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->freed) return;
    c->freed = true;
    if (c->logged_in && c->account) {
      std::lock_guard<std::mutex> a(account_lock_);
      c->account->logged_in--;
    }
    c->logged_in = false;
  }
  RaiseClient(ftp::kEvClientDeleted, *c, std::string());
  std::lock_guard<std::mutex> g(client_lock_);
  clients_.remove(c);
}

void CFtpServer::TransferStarted() { transfers_.fetch_add(1); }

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
  ftp::ClientInfo info;
  {
    std::lock_guard<std::mutex> g(c.lock);
    info = c.info;
  }
  on_client_event(code, info, text);
}

}  // namespace quilo
