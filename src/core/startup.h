// Start-up and shutdown: the command line, the environment, single instance and hand-over,
// the service start thread, and the headless run.
#pragma once

#include <string>
#include <vector>

#include "link/port_discovery.h"
#include "platform/unique_fd.h"

namespace quilo {

constexpr size_t kCommandLineBuffer = 512;
constexpr int kMaxArguments = 30;

struct CommandLine {
  std::vector<std::string> args;  // at most 30, slot 0 (the title) not included
  bool kill = false;              // "-kill" anywhere (case-sensitive)
  bool uninstall = false;         // the whole line is "-uninstall" (any case)
  // Values of -i, -l and -s, when given.
  bool has_ini = false, has_log = false, has_dir = false;
  std::string ini, log, dir;
};

// Splits a command line (without the program name) as the program always has: copied into a
// 512-byte buffer (511 characters kept), blanks separate arguments, an argument that begins
// with a double quote runs to the next one; at most 30 arguments. Only the character after
// the dash decides among -i, -l and -s; the value is the next argument.
CommandLine parse_command_line(const std::string& line);
// Sets QUILO_INI, QUILO_LOG and QUILO_DIR from the parsed switches.
void apply_command_line(const CommandLine& cl);
// Joins argv[1..] back into one command line, quoting arguments that contain blanks.
std::string join_arguments(int argc, char** argv);

// Log level from QUILO_LOG (leading digits, 0 when none; 8 when absent).
int log_level_from_environment();
// Working directory rule: QUILO_DIR when it is a directory, else root_setting when it is a
// directory, else the current directory. Returns the full path.
std::string choose_working_directory(const char* quilo_dir, const char* root_setting);

// The service start thread: load settings, choose the working directory, parse the error
// simulator rule, start all services.
void service_start_thread();

// Single instance per settings file: a lock file and a local socket in the runtime directory.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& settings_file);
  ~InstanceLock();
  // Takes the lock. Returns false when another instance holds it.
  bool acquire();
  // The running instance's control socket path.
  const std::string& control_path() const { return control_path_; }
  // Listening control socket of the holder (-1 when none).
  int control_fd() const { return control_fd_.get(); }

 private:
  std::string lock_path_, control_path_;
  UniqueFd lock_fd_;
  UniqueFd control_fd_;
};

// Hand-over to a running instance: "show" (second start) or "close" (-kill).
// Returns false when the running instance cannot be reached.
bool hand_over(const std::string& settings_file, const char* request);

// The console window, when the program links one. The core never depends on it: the program
// installs it before quilo_main.
struct ConsoleUi {
  // True when a window can be shown here; otherwise why not.
  bool (*display_available)(std::string* why) = nullptr;
  // Runs the window until it closes and returns the exit code. control_fd: the instance's
  // hand-over socket (-1 for a console of another process's services); in_process: the services
  // run in this process and closing the window stops them.
  int (*run)(int argc, char** argv, const std::string& settings_file, int control_fd, bool in_process) = nullptr;
};
void set_console_ui(const ConsoleUi& ui);

// Runs the program: returns the process exit code.
int quilo_main(int argc, char** argv);

}  // namespace quilo
