/*
 * Handles one FTP control connection. The generic server calls OnOpen, then OnRecord for each
 * received line, and finally OnClose. OnRecord parses the line, answers QUIT, USER and PASS at any
 * time, and passes other known verbs to Execute only once the Client is logged in. Per-session
 * state (account, cwd, restart offset, rename source, transfer state) lives in the shared Client
 * and is read or changed under its lock, and replies go out under io_lock. Data commands go
 * through DataConnection, whose transfer may outlive the control connection, so whichever of the
 * two ends last frees the Client.
 */
#include "ftp/ftp_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "ftp/ftp_data.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_path.h"
#include "ftp/ftp_replies.h"
#include "ftp/ftp_server.h"
#include "platform/attribute_stream.h"
#include "platform/text.h"

namespace quilo {
namespace ftp {

// Returns false without sending once OnClose has cleared io. kEvSent is raised only for text
// actually sent, after io_lock is released.
bool Client::Reply(const std::string& text) {
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(io_lock);
    if (io) sent = io->Send(text + "\r\n");
  }
  if (sent) server->RaiseClient(kEvSent, *this, text);
  return sent;
}

// Callers hold c->lock. Shutting the data socket down makes a blocked send or receive in the
// transfer return; the descriptor itself is not closed here.
void Client::AbortDataLocked() {
  aborted = true;
  if (data_fd >= 0) ::shutdown(data_fd, SHUT_RDWR);
}

namespace {

constexpr uint32_t kControlSendWaitMs = 60000;

bool has_right(const Client& c, unsigned right) {
  // A session without an account has no rights.
  return c.account && (c.account->rights & right) != 0;
}

bool is_regular(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The handler of one control connection.
class Session final : public ISession {
 public:
  // The DataConnection works on the same Client as the session.
  Session(CFtpServer& server, std::shared_ptr<Client> client)
      : server_(server), c_(std::move(client)), data_(server, c_) {}

  void OnOpen(SessionIo& io) override {
    {
      std::lock_guard<std::mutex> g(c_->io_lock);
      // io is set under io_lock so that Reply calls from other threads see it.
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
    // quit_ keeps OnClose from raising kEvDisconnected a second time.
    if (cmd.verb == Verb::kQuit) {
      c_->Reply(kReplyGoodbye);
      server_.RaiseClient(kEvDisconnected, *c_, "");
      quit_ = true;
      io.Close();
      return;
    }
    if (cmd.verb == Verb::kUser) return User(cmd);
    if (cmd.verb == Verb::kPass) return Pass(io, cmd);
    // logged_in is read under the lock because RemoveAccount and FreeClient change it from other
    // threads.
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
      // Clearing io first means no reply is attempted on a closing connection.
      c_->io = nullptr;
    }
    bool free_now;
    {
      std::unique_lock<std::mutex> g(c_->lock);
      c_->control_alive = false;
      // On shutdown or after RemoveAccount, the transfer is aborted and awaited here, so the
      // Client is always freed in this call.
      if (end == SessionEnd::kShutdown || c_->cut_off) {
        // Stopping: the transfer ends with the control connection.
        c_->AbortDataLocked();
        c_->cut.set();
        // The wait releases c_->lock, letting the transfer thread set kNone.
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
      std::lock_guard<std::mutex> a(server_.accounts_.mutex());
      c_->account->logged_in--;
    }
    c_->logged_in = false;
    c_->account.reset();
    c_->info.user.clear();
    c_->cwd = "/";
  }

  // Every USER logs the session out first, even one that fails. For example, a logged-in session
  // sending "USER x" for an unknown x ends logged out with a 430 reply. A passwordless account
  // logs in at once unless its nonzero max_logins is reached; any other known account is kept for
  // PASS.
  void User(const Command& cmd) {
    const char* reply;
    bool logged = false;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      LogOutLocked();
      if (!cmd.has_argument) {
        reply = kReplyArgumentCount;
      } else if (auto acc = server_.accounts_.Find(cmd.argument)) {
        c_->account = acc;
        if (acc->password.empty()) {
          std::lock_guard<std::mutex> a(server_.accounts_.mutex());
          // The check and the increment share the accounts mutex, so two sessions cannot both take
          // the last free login.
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
    // The reply goes out after the client lock is released.
    c_->Reply(reply);
    if (logged) server_.RaiseClient(kEvLoggedIn, *c_, "");
  }

  void Pass(SessionIo& io, const Command& cmd) {
    PassDecision d;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      PassInput in;
      // pass_count counts every PASS of the session, including ones sent after login, and
      // decide_pass weighs it against the try limit.
      in.pass_count = ++c_->pass_count;
      in.logged_in = c_->logged_in;
      in.has_argument = cmd.has_argument;
      std::lock_guard<std::mutex> a(server_.accounts_.mutex());
      // A deleted account is treated as no account chosen.
      if (c_->account && !c_->account->deleted) {
        const Account& acc = *c_->account;
        in.account_chosen = true;
        in.account_has_password = !acc.password.empty();
        in.password_matches = cmd.argument == acc.password;
        in.logins_exhausted = acc.max_logins != 0 && acc.logged_in >= acc.max_logins;
      }
      d = decide_pass(in);
      // As in User, the login is counted under the same accounts mutex as the max_logins check.
      if (d.log_in) {
        c_->account->logged_in++;
        c_->logged_in = true;
        c_->info.user = c_->account->name;
      }
    }
    // The reply, if any, is sent before the connection is closed.
    if (d.reply) c_->Reply(d.reply);
    if (d.log_in) server_.RaiseClient(kEvLoggedIn, *c_, "");
    if (d.close) {
      server_.RaiseClient(kEvTooManyPass, *c_, "");
      io.Close();
    }
  }

  // ---- commands after login ----

  FilePath Resolve(const std::string& argument) {
    // Execute runs only after login, so the account is set when this reads its root together with
    // cwd.
    std::lock_guard<std::mutex> g(c_->lock);
    return resolve_path(c_->account->root, c_->cwd, argument);
  }

  // On refusal this sends the denial itself, and the caller just returns.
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

  // Verbs needing a right check it before their argument, so a session without the right gets the
  // denial even for a malformed command.
  void Execute(const Command& cmd) {
    const std::string& arg = cmd.argument;
    const bool has = cmd.has_argument;
    switch (cmd.verb) {
      case Verb::kNoop:
      case Verb::kAllo: c_->Reply(kReplyNoop); return;
      case Verb::kSyst: c_->Reply(kReplySyst); return;
      case Verb::kHelp: c_->Reply(kReplyHelp); return;
      case Verb::kFeat: c_->Reply(kReplyFeat); return;
      // OPTS never succeeds: no options are supported.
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
          // The ".." is clamped, so CDUP at "/" stays at "/". No existence check is made.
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
        // A missing SIZE argument gets the syntax reply rather than the argument-count reply.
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
        // REST is refused with the syntax reply while a transfer is running or when the offset
        // does not parse.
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
      // PORT, EPRT, PASV and EPSV are left entirely to DataConnection.
      case Verb::kEprt: return data_.Port(cmd);
      case Verb::kPasv:
      case Verb::kEpsv: return data_.Pasv(cmd.verb == Verb::kEpsv);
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
        // The target is resolved before the pending source is taken, and the source is cleared
        // even when the rename fails.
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
        // RNTO checks no right itself; only RNFR, which needs the delete right, can set a source.
        bool ok = had && p.ok && Rename(from, p.path);
        c_->Reply(ok ? kReplyRnto : kReplyRntoFailed);
        return;
      }
      case Verb::kMkd: {
        if (!Allowed(kRightMakeDir)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        struct stat st{};
        // An unresolvable name is also answered as existing. lstat counts a dangling symbolic link
        // as an existing entry.
        if (!p.ok || ::lstat(p.path.c_str(), &st) == 0) return (void)c_->Reply(kReplyExists);
        // The 0777 mode is further reduced by the process umask.
        c_->Reply(::mkdir(p.path.c_str(), 0777) == 0 ? kReplyMkd : kReplyMkdFailed);
        return;
      }
      case Verb::kRmd: {
        if (!Allowed(kRightRemoveDir)) return;
        if (!has) return (void)c_->Reply(kReplySyntax);
        FilePath p = Resolve(arg);
        if (!p.exists) return (void)c_->Reply(kReplyDirNotFound);
        // No directory check is made here: rmdir itself refuses a file.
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
    // RENAME_NOREPLACE makes the kernel refuse an existing target in one step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // EINVAL or ENOSYS means the file system or kernel lacks the flag; only then is the lstat
    // check plus plain rename used.
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  void Type(const Command& cmd) {
    if (!cmd.has_argument) return (void)c_->Reply(kReplyArgumentCount);
    // Clearing bit 0x20 folds an ASCII lowercase letter to uppercase, so "a" and "i" work. Only
    // the first character counts: "L 8" becomes 'L', gets the unknown reply and leaves binary
    // unchanged.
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
      // cwd holds the normalised virtual path, not the file-system path.
      c_->cwd = p.virt;
    }
    c_->Reply(kReplyCwd);
    server_.RaiseClient(kEvChangedDir, *c_, p.virt);
  }

  void List(const Command& cmd) {
    const bool stat = cmd.verb == Verb::kStat;
    // STAT without an argument is answered before the list right is checked.
    if (stat && !cmd.has_argument) return (void)c_->Reply(kReplyStat);
    if (!Allowed(kRightList)) return;
    if (Transferring()) return (void)c_->Reply(kReplyAlreadyConnected);
    std::string path_arg;
    const ListOptions options = parse_list_argument(cmd.argument, &path_arg);
    FilePath p = Resolve(path_arg);
    if (!p.exists) return (void)c_->Reply(kReplyNoSuchFileOrDir);
    const bool nlst = cmd.verb == Verb::kNlst;
    if (stat) {
      // The listing goes over the control connection.
      std::string text = std::string(kReplyStatusBegin) + "\r\n";
      write_listing(p.path, options, nlst, [&](const std::string& part) {
        text += part;
        return true;
      });
      text += kReplyStatusEnd;
      c_->Reply(text);
      return;
    }
    // Open returns an empty descriptor when no data connection can be made, and the command then
    // ends.
    UniqueFd data = data_.Open(false);
    if (!data) return;
    server_.RaiseClient(kEvListing, *c_, p.virt);
    // The path and options are captured by value because the listing runs on the transfer thread
    // after List returns.
    data_.StartTransfer(Transfer::kListing, std::move(data), [options, nlst, path = p.path](int fd) {
      return send_listing(fd, path, options, nlst);
    });
  }

  void Retr(const Command& cmd) {
    if (!Allowed(kRightRetrieve)) return;
    if (!cmd.has_argument) return (void)c_->Reply(kReplySyntax);
    FilePath p = Resolve(cmd.argument);
    struct stat st{};
    if (!p.exists || !is_regular(p.path, &st)) return (void)c_->Reply(kReplyFileNotFound);
    UniqueFd data = data_.Open(false);
    if (!data) return;
    uint64_t offset;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      offset = c_->restart;
    }
    server_.RaiseClient(kEvDownloading, *c_, p.virt);
    data_.StartTransfer(Transfer::kDownloading, std::move(data), [path = p.path, offset](int fd) {
      return send_file(fd, path, offset);
    });
  }

  void Store(const Command& cmd) {
    if (!Allowed(kRightStore)) return;
    const bool unique = cmd.verb == Verb::kStou;
    if (!unique && !cmd.has_argument) return (void)c_->Reply(kReplySyntax);
    FilePath p;
    std::string preliminary;
    if (unique) {
      // Up to 20 random names "file.N" with N below 9999999 are tried; the loop stops at the first
      // one that resolves and does not exist. If all 20 fail, p.ok stays false and the upload is
      // refused.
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
      // APPE continues at the current size. For a 1200-byte file the offset is 1200, or 0 if the
      // file does not exist; this offset also replaces the stored restart offset.
      offset = (p.exists && ::stat(p.path.c_str(), &st) == 0) ? uint64_t(st.st_size) : 0;
      std::lock_guard<std::mutex> g(c_->lock);
      c_->restart = offset;
    } else {
      std::lock_guard<std::mutex> g(c_->lock);
      // STOR and STOU use whatever offset an earlier REST stored.
      offset = c_->restart;
    }
    UniqueFd data = data_.Open(true, preliminary);
    if (!data) return;
    server_.RaiseClient(kEvUploading, *c_, p.virt);
    data_.StartTransfer(Transfer::kUploading, std::move(data), [path = p.path, offset](int fd) {
      return receive_file(fd, path, offset);
    });
  }

  void Abor() {
    bool was;
    {
      std::unique_lock<std::mutex> g(c_->lock);
      // Only a running transfer is aborted and awaited, so the 426 reply always follows its end.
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
    // Only "SITE CHMOD <mode> <path>" is accepted, and "CHMOD " is matched without regard to case.
    // The syntax is checked before the store right.
    if (!(a.size() > 6 && istarts_with(a, "CHMOD "))) return (void)c_->Reply(kReplySiteSyntax);
    if (!Allowed(kRightStore, kReplyChmodDenied)) return;
    a.remove_prefix(6);
    const size_t space = a.find(' ');
    std::string_view mode = a.substr(0, space);
    std::string_view path = space == std::string_view::npos ? std::string_view() : a.substr(space + 1);
    FilePath p;
    // A mode of 1 to 4 characters and a path up to kMaxPath are required; otherwise p keeps exists
    // false and the syntax reply is sent.
    if (!mode.empty() && mode.size() <= 4 && !path.empty() && path.size() <= kMaxPath)
      p = Resolve(std::string(path));
    if (!p.exists) return (void)c_->Reply(kReplyChmodSyntax);
    // Four octal digits, padded on the left with "0".
    std::string digits = std::string(4 - mode.size(), '0') + std::string(mode);
    unsigned value = 0;
    // Each digit is read as octal. For example, "755" is padded to "0755" and gives 0, 7, 61 and
    // then 493.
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
  DataConnection data_;
  // quit_ tells a QUIT from other ends of the connection.
  bool quit_ = false;
};

// The factory keeps Session local to this file for the server's CreateSession.
std::unique_ptr<ISession> make_session(CFtpServer& server, std::shared_ptr<Client> client) {
  return std::make_unique<Session>(server, std::move(client));
}

}  // namespace ftp
}  // namespace quilo
