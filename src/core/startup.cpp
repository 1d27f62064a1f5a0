#include "core/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "records/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/service_registry.h"
#include "core/service_manager.h"
#include "core/to_console.h"
#include "link/port_discovery.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/event.h"
#include "platform/host.h"
#include "platform/profile.h"
#include "platform/program_dir.h"

namespace quilo {

CommandLine parse_command_line(const std::string& line) {
  CommandLine cl;
  std::string buf = line.substr(0, kCommandLineBuffer - 1);
  size_t i = 0;
  while (i < buf.size() && static_cast<int>(cl.args.size()) < kMaxArguments) {
    while (i < buf.size() && buf[i] == ' ') ++i;
    if (i >= buf.size()) break;
    std::string arg;
    if (buf[i] == '"') {
      size_t end = buf.find('"', i + 1);
      if (end == std::string::npos) end = buf.size();
      arg = buf.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = buf.find(' ', i);
      if (end == std::string::npos) end = buf.size();
      arg = buf.substr(i, end - i);
      i = end;
    }
    cl.args.push_back(arg);
  }
  cl.uninstall = strcasecmp(buf.c_str(), "-uninstall") == 0;
  for (size_t a = 0; a < cl.args.size(); ++a) {
    const std::string& arg = cl.args[a];
    if (arg == "-kill") cl.kill = true;
    if (arg.size() < 2 || arg[0] != '-' || a + 1 >= cl.args.size()) continue;
    switch (arg[1]) {
      case 'i': cl.has_ini = true; cl.ini = cl.args[++a]; break;
      case 'l': cl.has_log = true; cl.log = cl.args[++a]; break;
      case 's': cl.has_dir = true; cl.dir = cl.args[++a]; break;
      default: break;
    }
  }
  return cl;
}

void apply_command_line(const CommandLine& cl) {
  if (cl.has_ini) ::setenv("QUILO_INI", cl.ini.c_str(), 1);
  if (cl.has_log) ::setenv("QUILO_LOG", cl.log.c_str(), 1);
  if (cl.has_dir) ::setenv("QUILO_DIR", cl.dir.c_str(), 1);
}

std::string join_arguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    std::string arg = argv[i];
    if (arg.find(' ') != std::string::npos || arg.empty())
      line += '"' + arg + '"';
    else
      line += arg;
  }
  return line;
}

int log_level_from_environment() {
  const char* v = std::getenv("QUILO_LOG");
  if (!v) return 8;
  return std::atoi(v);
}


std::string choose_working_directory(const char* quilo_dir, const char* root_setting) {
  char full[PATH_MAX];
  struct stat st;
  for (const char* candidate : {quilo_dir, root_setting}) {
    if (candidate && candidate[0] && ::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode) &&
        ::realpath(candidate, full))
      return full;
  }
  if (::getcwd(full, sizeof full)) return full;
  return "/";
}

// Says in words what is wrong with the settings file before it is used: a file that cannot be
// read, holds nothing, or has lines that are not settings would otherwise start no service, or
// fewer, without a word. The file itself is left as it is.
void report_settings_file(const std::string& file) {
  for (const std::string& name : remove_stale_profile_temporaries(file))
    log_line(kLogNotable, "Thread Inf: removed <%s>, left behind by an interrupted save of the settings",
             name.c_str());
  const ProfileHealth h = check_profile(file);
  if (!h.exists) {
    log_line(kLogNotable, "Thread Warn: no settings file <%s>: no service is enabled", file.c_str());
  } else if (h.read_error) {
    log_line(kLogFailure, "Thread Err: can not read the settings file <%s>: %s; no service is enabled",
             file.c_str(), system_error_text(h.read_error));
  } else if (h.empty) {
    log_line(kLogNotable, "Thread Warn: the settings file <%s> is empty: no service is enabled", file.c_str());
  }
  for (const auto& [number, text] : h.unreadable_lines)
    log_line(kLogNotable, "Thread Warn: line %d of the settings file <%s> could not be read: <%s>", number,
             file.c_str(), text.c_str());
}

void service_start_thread() {
  int level = log_level_from_environment();
  std::string file = settings_file_from_environment();
  set_settings_file_path(file);
  report_settings_file(file);
  GlobalSettings s = default_global_settings();
  load_all_settings(s, file);
  s.log_level = level;
  std::string dir = choose_working_directory(std::getenv("QUILO_DIR"), s.TFTP_RootDirectory);
  if (::chdir(dir.c_str()) != 0) dir = ".";
  copy_field(s.working_directory, dir.c_str());
  run_settings_checks(s);
  settings_replace(s);
  // The core's own threads run in slots like the services: the Console link, the settings
  // writer and the interface watcher.
  register_service({.slot = kSlotConsole, .routine = console_thread});
  register_service({.slot = kSlotRegistry, .routine = registry_thread});
  register_service({.slot = kSlotScheduler, .routine = scheduler_thread});
  start_services(true);
}

namespace {

std::string instance_base(const std::string& settings_file) {
  return runtime_directory() + "/quilo-" + settings_file_id(settings_file);
}

bool fill_unix_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& settings_file) {
  std::string base = instance_base(settings_file);
  lock_path_ = base + ".lock";
  control_path_ = base + ".sock";
}

InstanceLock::~InstanceLock() {
  if (control_fd_) {
    control_fd_.reset();
    ::unlink(control_path_.c_str());
  }
}

bool InstanceLock::acquire() {
  lock_fd_.reset(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd_) return false;
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    lock_fd_.reset();
    return false;
  }
  // The holder listens on a local socket through which a second start or -kill reaches it.
  ::unlink(control_path_.c_str());
  sockaddr_un addr;
  if (!fill_unix_address(control_path_, &addr)) return true;
  control_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (control_fd_ &&
      (::bind(control_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
       ::listen(control_fd_.get(), 4) != 0))
    control_fd_.reset();
  return true;
}

bool hand_over(const std::string& settings_file, const char* request) {
  sockaddr_un addr;
  if (!fill_unix_address(instance_base(settings_file) + ".sock", &addr)) return false;
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string line = std::string(request) + "\n";
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char reply[16];
  // Wait (bounded) for the instance to acknowledge; a closing instance answers when it stopped.
  struct timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (ok) ok = ::recv(fd, reply, sizeof reply, 0) > 0;
  return ok;
}

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quilo [--headless | --console] [--trace] [-i INI] [-l LEVEL] [-s DIR] "
               "[-kill] [-uninstall]\n");
}

// Reads one request line from a hand-over connection.
std::string read_request(int fd) {
  struct timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Headless run: services only, until SIGTERM/SIGINT, -kill, or a console's stop command.
int run_headless(InstanceLock& lock) {
  set_log_to_stderr(true);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // inherited by every thread started below
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd signal_fd(::signalfd(-1, &mask, SFD_CLOEXEC));
  const int sfd = signal_fd.get();

  std::thread starter(service_start_thread);
  starter.join();

  UniqueFd pending_close;  // a -kill connection answered once the stop is done
  for (;;) {
    WaitSource sources[2] = {WaitSource::readable(sfd), WaitSource::readable(lock.control_fd())};
    int n = lock.control_fd() >= 0 ? 2 : 1;
    int which = wait_any(std::span<const WaitSource>(sources, n), 200);
    if (which == 0) {
      signalfd_siginfo info;
      ssize_t r = ::read(sfd, &info, sizeof info);
      // SIGHUP (systemctl reload): read the settings file again and restart the services.
      if (r == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGHUP) {
        reload_settings_and_services();
        continue;
      }
      break;
    }
    if (which == 1) {
      UniqueFd c(::accept4(lock.control_fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) {
        std::string req = read_request(c.get());
        if (req == "close") {
          pending_close = std::move(c);
          break;
        }
        // A second start: nothing to bring to the front without a window.
        ssize_t w = ::send(c.get(), "ok\n", 3, MSG_NOSIGNAL);
        (void)w;
      }
    }
    // A console's stop command ends everything, the Console thread last.
    if (console_thread_ended()) break;
  }
  if (!console_thread_ended()) stop_services(false);
  close_service_handles(kSlotConsole);
  for (int slot = 0; slot < kSlotCount; ++slot) close_service_handles(slot);
  if (pending_close) {
    ssize_t w = ::send(pending_close.get(), "ok\n", 3, MSG_NOSIGNAL);
    (void)w;
  }
  debug_trace("That's all folks\n");
  return 0;
}

}  // namespace

namespace {

// Every TFTP transfer, HTTP connection and NFS client holds descriptors: take the hard limit
// rather than the usual soft 1024.
void raise_descriptor_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

namespace {
ConsoleUi g_console_ui;

// Services and window in one process: the window runs on this thread and talks to the services
// over the console link like any console; when it closes it has stopped them.
int run_with_window(InstanceLock& lock, int argc, char** argv, const std::string& settings) {
  ::signal(SIGPIPE, SIG_IGN);
  std::thread starter(service_start_thread);
  starter.join();
  int rc = g_console_ui.run(argc, argv, settings, lock.control_fd(), true);
  // The window sent the full stop; give the Console thread (the last to end) a bounded time.
  for (int i = 0; i < 300 && !console_thread_ended(); ++i) sleep_ms(10);
  if (!console_thread_ended()) stop_services(false);
  close_service_handles(kSlotConsole);
  for (int slot = 0; slot < kSlotCount; ++slot) close_service_handles(slot);
  debug_trace("That's all folks\n");
  return rc;
}
}  // namespace

void set_console_ui(const ConsoleUi& ui) { g_console_ui = ui; }

int quilo_main(int argc, char** argv) {
  raise_descriptor_limit();
  install_log_channel_sink();
  bool headless = false, console = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") headless = true;
    else if (a == "--console") console = true;
    else if (a == "--trace") set_debug_output_enabled(true);
    else if (a == "--help") { usage(); return 0; }
    else if (a == "--version") { std::printf("%s\n", kProductTitle); return 0; }
    else rest.push_back(argv[i]);
  }
  std::string line = join_arguments(static_cast<int>(rest.size()), rest.data());
  CommandLine cl = parse_command_line(line);
  apply_command_line(cl);
  if (cl.uninstall) return 0;  // no registry keys exist on this system: nothing to delete

  std::string settings = settings_file_from_environment();
  const bool have_ui = g_console_ui.run && g_console_ui.display_available;
  std::string why;
  if (console) {
    if (!have_ui) {
      std::fprintf(stderr, "%s: the console GUI is not part of this build; use quiloctl\n", kProductTitle);
      return 2;
    }
    if (!g_console_ui.display_available(&why)) {
      std::fprintf(stderr, "%s: %s; use quiloctl\n", kProductTitle, why.c_str());
      return 2;
    }
    return g_console_ui.run(argc, argv, settings, -1, false);
  }
  bool window = false;
  if (!headless) {
    if (!have_ui)
      std::fprintf(stderr, "%s: the console GUI is not part of this build; running headless\n", kProductTitle);
    else if (!g_console_ui.display_available(&why))
      std::fprintf(stderr, "%s: %s; running headless\n", kProductTitle, why.c_str());
    else
      window = true;
  }

  InstanceLock lock(settings);
  if (cl.kill) {
    if (!hand_over(settings, "close")) std::fprintf(stderr, "%s: no running instance\n", kProductTitle);
    return 0;
  }
  if (!lock.acquire()) {
    // The running instance brings its window to the front (a headless one is only told).
    hand_over(settings, "show");
    std::fprintf(stderr, "Quilo is already running\n");
    return 0;
  }
  if (window) return run_with_window(lock, argc, argv, settings);
  return run_headless(lock);
}

}  // namespace quilo
