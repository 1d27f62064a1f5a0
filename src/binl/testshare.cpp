/*
 * Checks that a boot share is set up on the local Samba server and, for WIA_RIS_SHARE, that it
 * answers over SMB1 with the expected rights. test_share checks the share index, then either runs
 * test_ris_share or only compares the share's configured path with the expected directory.
 * test_ris_share drives one Conversation in a fixed order: connect, negotiate, anonymous session
 * setup chained with a tree connect, the definition check, three opens of astamp.dat, then a
 * logoff. query_share_definition supplies the definition by running testparm and then net
 * usershare through run_program. Every fault is written to the process log and ends in -1.
 */
#include "binl/testshare.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "binl/smb_messages.h"
#include "platform/debug_output.h"
#include "platform/log_sink.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// These arrays are indexed by the share number that test_share bounds. The WIA_RIS entry of
// kClassDirs is never read, because that share expects the TFTP root itself.
constexpr const char* kShareNames[] = {"WIA_RIS_SHARE", "WIA_WDS_SHARE", "NWA_PXE_SHARE"};
constexpr const char* kClassDirs[] = {"", "WIA_WDS", "NWA_PXE"};
constexpr const char* kStampFile = "astamp.dat";

// A server that accepts but never answers must not hold the BINL run: every wait is bounded.
constexpr milliseconds kConnectTimeout{5000};
// One deadline covers a whole response, header and message together; each send gets a separate
// deadline of the same length.
constexpr milliseconds kResponseTimeout{5000};
constexpr milliseconds kAfterRequest{100};
constexpr milliseconds kAfterLogoff{50};
constexpr milliseconds kQueryTimeout{15000};
// Output is kept while it is under 64 KiB. Whole reads of up to 4 KiB are appended, so it can end
// up to 4095 bytes over. Reading goes on past the limit, with the rest dropped.
constexpr size_t kQueryOutputMax = 64 * 1024;

#define log_line(...) process_log().printf(kLogNotable, __VA_ARGS__)

// The result is clamped at 0 because poll treats a negative time-out as waiting forever; once the
// deadline has passed, poll checks once and returns.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  // An interrupted poll is restarted with the time still left. Any event counts, including an
  // error or hang-up, which the following read, send or SO_ERROR check then reports.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// -------------------------------------------------------------------------------------------
// The local Samba configuration, read through Samba's own tools: fixed argument vectors, no
// shell, bounded in time.

struct ProgramResult {
  bool ran = false;  // started and ended within the time
  int exit_code = -1;
  std::string output;
};

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs args[0], found by find_program, with args[1..] and a fixed two-variable environment. stdin
// comes from /dev/null, and stdout goes into a pipe, as does stderr when asked (otherwise stderr
// goes to /dev/null). Output is collected until end of file or kQueryTimeout; on time-out the
// child is killed and reaped, and ran stays false.
ProgramResult run_program(const std::vector<std::string>& args, bool with_stderr) {
  ProgramResult out;
  const std::string program = find_program(args[0].c_str());
  if (program.empty()) return out;
  int fds[2];
  // Both pipe ends are close-on-exec, so the child keeps only the copy that dup2 places on fd 1 or
  // 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (with_stderr)
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env_lang[] = "LC_ALL=C";
  char* envp[] = {env_path, env_lang, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading; otherwise read would never see end of
  // file after the child exits.
  write_end.reset();
  if (rc != 0) return out;

  const auto deadline = Clock::now() + kQueryTimeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    if (!wait_fd(read_end.get(), POLLIN, deadline)) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() < kQueryOutputMax) out.output.append(buf, static_cast<size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (timed_out) {
    debug_trace("testshare: %s did not end in time", program.c_str());
    return out;
  }
  if (waited != pid) return out;  // its exit status is lost (children reaped elsewhere)
  out.ran = true;
  // A child ended by a signal still counts as ran, with exit code -1.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Searches a tool's output, case-insensitively, for three refusal phrases.
bool mentions_denied(std::string_view text) {
  return ifind(text, "Permission denied") != std::string_view::npos ||
         ifind(text, "Access denied") != std::string_view::npos ||
         ifind(text, "ACCESS_DENIED") != std::string_view::npos;
}

// -------------------------------------------------------------------------------------------
// The SMB1 conversation: one connection, each request answered before the next is sent.

class Conversation {
 public:
  // Each instance holds one TCP connection, and connect must succeed before exchange is used. Once
  // a send or read fails, the conversation is dead and every later exchange returns nothing
  // without sending. Only the share pointer is kept, so the string it points to must outlive the
  // instance.
  Conversation(const char* share, const std::string& address, uint16_t port)
      : share_(share), address_(address), port_(port) {}

  // 0, or the socket error.
  int connect() {
    // The socket is non-blocking so the connect can be bounded by kConnectTimeout. After
    // EINPROGRESS, the result is read from SO_ERROR once the socket turns writable. The address
    // must be a dotted IPv4 address; anything else gives EINVAL.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) return EINVAL;
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return errno;
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    if (!wait_fd(fd_.get(), POLLOUT, Clock::now() + kConnectTimeout)) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }

  bool dead() const { return dead_; }

  // Sends a request, waits, reads its response and passes it through the checks every response
  // gets; a fault is logged with name (the request's name in the messages).
  std::optional<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& request, uint8_t command,
                                               const char* name) {
    // An empty request, which the builders return when names do not fit, is treated like a failed
    // send.
    if (dead_ || request.empty() || !send_all(request)) return not_responding();
    std::this_thread::sleep_for(kAfterRequest);
    const auto deadline = Clock::now() + kResponseTimeout;
    uint8_t header[4];
    if (!read_exact(header, sizeof header, deadline)) return not_responding();
    // A length of 0 or over 5120 bytes ends the conversation before anything more is read.
    const auto length = smb::response_length(std::span<const uint8_t, 4>(header, 4));
    if (!length) return not_responding();
    std::vector<uint8_t> message(*length);
    if (!read_exact(message.data(), message.size(), deadline)) return not_responding();
    const char* fault = nullptr;
    switch (smb::check_response(message, command)) {
      case smb::ResponseFault::kNone: return message;
      case smb::ResponseFault::kSize: fault = "wrong packet size"; break;
      case smb::ResponseFault::kProtocol: fault = "wrong protocol"; break;
      case smb::ResponseFault::kCommand: fault = "wrong command"; break;
    }
    // A failed check logs the fault but leaves the conversation alive, so the caller can still
    // send the logoff.
    log_line("BINL Err: %s not found; %s:%u %s answers %s", share_, address_.c_str(), port_, name, fault);
    return std::nullopt;
  }

 private:
  std::optional<std::vector<uint8_t>> not_responding() {
    dead_ = true;
    log_line("BINL Err: %s not found; %s:%u SMB is not responding", share_, address_.c_str(), port_);
    return std::nullopt;
  }

  bool send_all(const std::vector<uint8_t>& data) {
    const auto deadline = Clock::now() + kResponseTimeout;
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_fd(fd_.get(), POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool read_exact(uint8_t* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_fd(fd_.get(), POLLIN, deadline)) return false;
      } else {
        return false;  // closed or failed
      }
    }
    return true;
  }

  const char* share_;
  std::string address_;
  uint16_t port_;
  UniqueFd fd_;
  bool dead_ = false;
};

// Checks a share's definition against the expected directory; logs what is wrong.
bool check_definition(const char* share, const ShareTestInputs& in, const std::string& expected) {
  const ShareDefinition def = query_share_definition(share, in.samba_config);
  switch (def.result) {
    case ShareDefinition::kFound:
      if (same_share_path(def.path, expected)) return true;
      process_log().printf(kLogNotable, "BINL Err: %s wrong setup; %s:%u SMB share doesn't point to %s", share,
                           in.address.c_str(), in.port, expected.c_str());
      return false;
    case ShareDefinition::kAccessDenied:
      process_log().printf(kLogNotable, "BINL Err: %s wrong setup; %s:%u SMB share doesn't have access rights",
                           share, in.address.c_str(), in.port);
      return false;
    // kNotFound leaves the switch and reaches the shared not-found message below.
    case ShareDefinition::kNotFound:
      break;
  }
  process_log().printf(kLogNotable, "BINL Err: %s wrong setup; %s:%u SMB share not found", share,
                       in.address.c_str(), in.port);
  return false;
}

// At least one character is kept, so "/" stays "/" while "/srv/tftp//" becomes "/srv/tftp".
std::string strip_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

// The TFTP root, or a class directory below it. A POSIX root is joined with '/', so that it
// can match what the Samba configuration names.
std::string expected_directory(int share, const std::string& root) {
  if (share == kShareWiaRis) return strip_trailing_slashes(root);
  std::string e = root;
  // The separator follows the root's first character. Root "/srv/tftp" gives "/srv/tftp/WIA_WDS",
  // root "D:\tftp\" gives "D:\tftp\WIA_WDS", and an empty root gives "\WIA_WDS".
  if (e.empty() || (e.back() != '/' && e.back() != '\\')) e += (!root.empty() && root[0] == '/') ? '/' : '\\';
  return e + kClassDirs[share];
}

// An open of astamp.dat with one access right; false when it is refused (or failed). A granted
// open is closed again. The connection's faults are logged by exchange; *broken tells them from
// a refusal.
bool try_open(Conversation& c, const char* share, const ShareTestInputs& in, uint16_t tid, uint16_t uid,
              uint16_t pid, uint16_t mid, uint32_t access, bool* broken) {
  *broken = false;
  // The open and its close both reuse this test's tid, uid, pid and mid.
  const auto opened = c.exchange(smb::build_nt_create(tid, uid, pid, mid, access, kStampFile),
                                 smb::kComNtCreateAndX, "SMB_COM_NT_CREATE_ANDX");
  if (!opened) {
    *broken = true;
    return false;
  }
  const smb::OpenResult r = smb::read_nt_create(*opened);
  // A non-zero status counts as a refusal: the result is false and *broken stays false.
  if (r.status != 0) return false;
  if (!r.fid) {
    // Granted, but the file id is not in the answer: the answer is cut short.
    log_line("BINL Err: %s not found; %s:%u SMB_COM_NT_CREATE_ANDX answers wrong packet size", share,
          in.address.c_str(), in.port);
    *broken = true;
    return true;
  }
  const auto closed = c.exchange(smb::build_close(tid, uid, pid, mid, *r.fid), smb::kComClose, "SMB_COM_CLOSE");
  if (!closed) {
    *broken = true;
    return true;
  }
  const uint32_t status = smb::response_status(*closed);
  // A failed close still means the open was granted, so the result stays true while the
  // conversation counts as broken.
  if (status != 0) {
    if (const char* name = smb::status_name(status))
      log_line("BINL Err: %s ; %s:%u SMB_COM_CLOSE %s NTSTATUS=%s", share, in.address.c_str(), in.port, kStampFile,
            name);
    else
      log_line("BINL Err: %s ; %s:%u SMB_COM_CLOSE %s NTSTATUS=0x%08X", share, in.address.c_str(), in.port,
            kStampFile, status);
    *broken = true;
  }
  return true;
}

int test_ris_share(const ShareTestInputs& in) {
  const char* share = kShareNames[kShareWiaRis];
  const char* addr = in.address.c_str();
  const unsigned port = in.port;
  Conversation c(share, in.address, in.port);
  if (const int err = c.connect()) {
    log_line("BINL Err: %s not found; Couldn't connect %s:%u Error=0x%08X", share, addr, port,
          static_cast<unsigned>(err));
    return -1;
  }

  // The negotiate must come first, because the server name it returns is needed for the tree
  // connect path \\server\WIA_RIS_SHARE.
  const auto negotiated = c.exchange(smb::build_negotiate(), smb::kComNegotiate, "SMB_COM_NEGOTIATE");
  if (!negotiated) return -1;
  const smb::NegotiateResult n = smb::read_negotiate(*negotiated);
  switch (n.kind) {
    case smb::NegotiateResult::kOk: break;
    case smb::NegotiateResult::kStatus:
      // Here only the invalid-SMB status is logged by name; any other status is logged in hex.
      if (n.status == smb::kStatusInvalidSmb)
        log_line("BINL Err: %s wrong setup; %s:%u SMB_COM_NEGOTIATE NTSTATUS=%s", share, addr, port,
              smb::status_name(n.status));
      else
        log_line("BINL Err: %s wrong setup; %s:%u SMB_COM_NEGOTIATE NTSTATUS=0x%08X", share, addr, port, n.status);
      return -1;
    case smb::NegotiateResult::kSize:
      log_line("BINL Err: %s not found; %s:%u SMB_COM_NEGOTIATE answers wrong packet size", share, addr, port);
      return -1;
    case smb::NegotiateResult::kDialect:
      log_line("BINL Err: %s not found; %s:%u SMB does not support \"NT LM 0.12\" dialect", share, addr, port);
      return -1;
    case smb::NegotiateResult::kServerName:
      log_line("BINL Err: %s not found; %s:%u SMB_COM_NEGOTIATE answers invalid COMPUTERNAME", share, addr, port);
      return -1;
  }

  const auto setup = c.exchange(smb::build_session_setup(n.server, share), smb::kComSessionSetupAndX,
                                "SMB_COM_SESSION_SETUP_ANDX");
  if (!setup) return -1;
  const smb::SessionResult s = smb::read_session_setup(*setup);
  if (s.kind == smb::SessionResult::kStatus) {
    if (const char* name = smb::status_name(s.status))
      log_line("BINL Err: %s wrong setup; %s:%u SMB_COM_SESSION_SETUP_ANDX NTSTATUS=%s", share, addr, port, name);
    else
      log_line("BINL Err: %s wrong setup; %s:%u SMB_COM_SESSION_SETUP_ANDX NTSTATUS=0x%08X", share, addr, port,
            s.status);
    return -1;
  }
  bool fault = false;
  // A tree connect to something other than a disk still leaves a session. The checks below are
  // skipped, but the logoff is still sent.
  if (s.kind == smb::SessionResult::kNotDisk) {
    log_line("BINL Err: %s wrong setup; %s:%u SMB service is not a Disk Share", share, addr, port);
    fault = true;
  }
  // The uid is read from the header because read_session_setup fills it only on success, and the
  // kNotDisk case still needs it for the logoff.
  const uint16_t uid = smb::response_uid(*setup);  // the session stands even when the share is wrong
  const uint16_t tid = s.tid;

  if (!fault && !check_definition(share, in, expected_directory(kShareWiaRis, in.root))) fault = true;

  if (!fault) {
    struct Test {
      uint32_t access;
      uint16_t pid, mid;
      const char* right;
    };
    // Read and execute must be granted and write must be refused. Each open uses its own pid and
    // mid, and the first fault or broken connection stops the loop.
    static constexpr Test kTests[] = {{smb::kAccessRead, 8, 16, "read"},
                                      {smb::kAccessExecute, 9, 17, "execute"},
                                      {smb::kAccessWrite, 10, 18, "write"}};
    for (const Test& t : kTests) {
      bool broken = false;
      const bool granted = try_open(c, share, in, tid, uid, t.pid, t.mid, t.access, &broken);
      const bool want = t.access != smb::kAccessWrite;
      if (want && !granted) {
        log_line("BINL ERR: %s wrong setup; %s:%u does not have \"%s\" rigths", share, addr, port, t.right);
        fault = true;
      } else if (!want && granted) {
        log_line("BINL ERR: %s wrong setup; %s:%u does have \"%s\" rigths", share, addr, port, t.right);
        fault = true;
      }
      if (broken) fault = true;
      if (fault) break;
    }
  }

  // The logoff is sent whenever a session exists and the connection still answers, even after a
  // fault. A failed or non-zero logoff is also a fault, and the short pause follows it.
  if (uid != 0 && !c.dead()) {
    const auto off = c.exchange(smb::build_logoff(uid), smb::kComLogoffAndX, "SMB_COM_LOGOFF_ANDX");
    if (!off) {
      fault = true;
    } else if (const uint32_t status = smb::response_status(*off); status != 0) {
      if (const char* name = smb::status_name(status))
        log_line("BINL Err: %s ; %s:%u SMB_COM_LOGOFF_ANDX NTSTATUS=%s", share, addr, port, name);
      else
        log_line("BINL Err: %s ; %s:%u SMB_COM_LOGOFF_ANDX NTSTATUS=0x%08X", share, addr, port, status);
      fault = true;
    }
    std::this_thread::sleep_for(kAfterLogoff);
  }
  if (fault) return -1;
  log_line("BINL Inf: %s\t\tOK; %s:%u", share, addr, port);
  return 0;
}

}  // namespace

bool same_share_path(const std::string& path, const std::string& expected) {
  const std::string a = strip_trailing_slashes(trim(path));
  const std::string b = strip_trailing_slashes(expected);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool slash_a = a[i] == '/' || a[i] == '\\';
    const bool slash_b = b[i] == '/' || b[i] == '\\';
    if (slash_a || slash_b) {
      if (slash_a != slash_b) return false;
      continue;
    }
    if (!iequals(std::string_view(&a[i], 1), std::string_view(&b[i], 1))) return false;
  }
  return true;
}

ShareDefinition query_share_definition(const std::string& share, const std::string& samba_config) {
  ShareDefinition out;
  // A configuration this process may not read is a refusal, not a missing share.
  const std::string& config = samba_config;
  // Only EACCES or EPERM from the probe counts as a refusal; a missing file or any other error
  // falls through to the tools.
  if (!config.empty()) {
    UniqueFd probe(::open(config.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe && (errno == EACCES || errno == EPERM)) {
      out.result = ShareDefinition::kAccessDenied;
      return out;
    }
  }

  // When testparm exits with 0, the share is taken as found, and the first output line is taken as
  // the path, even when that line is empty.
  std::vector<std::string> args = {"testparm", "-s", "--section-name=" + share, "--parameter-name=path"};
  if (!config.empty()) args.push_back(config);
  const ProgramResult t = run_program(args, false);
  if (t.ran && t.exit_code == 0) {
    out.result = ShareDefinition::kFound;
    const auto lines = split(t.output, '\n');
    if (!lines.empty()) out.path = std::string(trim(lines[0]));
    return out;
  }

  // Otherwise the share is looked up as a user share, with stderr merged in so a refusal message
  // can be seen. The first path= line gives the path.
  std::vector<std::string> net = {"net"};
  if (!config.empty()) {
    net.push_back("-s");
    net.push_back(config);
  }
  net.insert(net.end(), {"usershare", "info", share});
  const ProgramResult u = run_program(net, true);
  if (u.ran && u.exit_code == 0) {
    for (std::string_view line : split(u.output, '\n')) {
      line = trim(line);
      if (istarts_with(line, "path=")) {
        out.result = ShareDefinition::kFound;
        out.path = std::string(trim(line.substr(5)));
        return out;
      }
    }
  }
  // Only net's output is searched for a refusal, since testparm's stderr goes to /dev/null;
  // otherwise the result keeps its default.
  if (mentions_denied(u.output)) out.result = ShareDefinition::kAccessDenied;
  return out;
}

int test_share(int share, const ShareTestInputs& in) {
  if (share < kShareWiaRis || share > kShareNwaPxe) {
    debug_trace("testshare: assertion \"NetNameIdx >= 0 && NetNameIdx < _END\" failed");
    return -1;
  }
  // Only WIA_RIS_SHARE is tested over SMB. For the other shares, the configured path is only
  // compared with the class directory under the TFTP root, and no connection is made.
  if (share == kShareWiaRis) return test_ris_share(in);
  const char* name = kShareNames[share];
  if (!check_definition(name, in, expected_directory(share, in.root))) return -1;
  process_log().printf(kLogNotable, "BINL Inf: %s\tOK; %s:%u", name, in.address.c_str(), in.port);
  return 0;
}

}  // namespace quilo::binl
