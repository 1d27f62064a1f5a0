// QuiloPENet.exe: started by Winpeshl.ini as the shell of Windows PE. Reads the share path
// from the loader's load options, maps the share (credentials from Unattend.ini at the root
// of the image), and starts setup from it, telling each step on the console. /dry-run prints
// what it would run and runs nothing. Every decision is in penet_logic.cpp.
#include <windows.h>
#include <winnetwk.h>

#include <optional>
#include <string>
#include <vector>

#include "penet/penet_logic.h"

namespace pn = quilo::penet;

namespace {

constexpr int kMapAttempts = 10;       // the network may still be coming up after wpeinit
// With kMapAttempts at 10 the mapping loop pauses at most nine times, 27 seconds in all, because
// no pause follows the last attempt.
constexpr DWORD kMapPauseMs = 3000;
// This is the read_file limit of 1 MiB (1 << 20 = 1048576 bytes).
constexpr DWORD kUnattendMaxBytes = 1 << 20;

// This converts UTF-8 to UTF-16 in two passes: the first call only measures, and the second fills
// a string of exactly that length. When the measuring call returns 0, the result is empty.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// This writes one line plus CRLF to standard output. On a real console it goes through
// WriteConsoleW, so non-ASCII text shows correctly. When output is redirected to a file or pipe,
// the raw UTF-8 bytes are written instead. With no usable handle the line is dropped silently.
void say(const std::string& line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    std::wstring w = wide(line + "\r\n");
    WriteConsoleW(out, w.data(), DWORD(w.size()), &written, nullptr);
  } else {
    std::string bytes = line + "\r\n";
    WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  }
}

// This turns a Win32 or network error code into the system's message text. Trailing CR, LF, spaces
// and periods are removed so the text can sit inside a sentence, and "unknown error" stands in
// when no text is found.
std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring w = n && buffer ? std::wstring(buffer, n) : std::wstring(L"unknown error");
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text with LocalAlloc, so it is
  // released with LocalFree.
  if (buffer) LocalFree(buffer);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  return narrow(w);
}

std::wstring system_dir() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // A return of MAX_PATH or more means the buffer was too small. In that case, as on failure, the
  // Windows PE system folder on X: is assumed.
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring(L"X:\\Windows\\System32");
}

std::wstring environment(const wchar_t* name, const wchar_t* fallback) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  // GetEnvironmentVariableW returns the size it needs when the buffer is too small, so only a
  // length from 1 to MAX_PATH - 1 counts as a value.
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring(fallback);
}

bool file_exists(const std::string& path) {
  DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool directory_exists(const std::string& path) {
  DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The file's bytes; false when it is missing, unreadable or larger than an INI file can be.
bool read_file(const std::string& path, std::string& bytes) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Files over kUnattendMaxBytes fail outright, which also keeps the size within the DWORD given
  // to ReadFile.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart <= kUnattendMaxBytes;
  if (ok) {
    bytes.resize(size_t(size.QuadPart));
    DWORD got = 0;
    // An empty file succeeds without calling ReadFile; otherwise a single read must return every
    // byte.
    ok = bytes.empty() || (ReadFile(h, bytes.data(), DWORD(bytes.size()), &got, nullptr) && got == bytes.size());
  }
  CloseHandle(h);
  return ok;
}

// This reads the boot loader's options from the registry. A first call only asks for the byte
// size, and a second call fills a buffer of that size.
bool read_load_options(std::string& text) {
  DWORD size = 0;
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"SystemStartOptions", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0)
    return false;
  // One extra wchar_t of room is added beyond the reported byte size. The wcsnlen resize below
  // then drops the terminating NULs, so the string holds only the text.
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  size = DWORD(w.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"SystemStartOptions", RRF_RT_REG_SZ, nullptr, w.data(), &size) !=
      ERROR_SUCCESS)
    return false;
  w.resize(wcsnlen(w.c_str(), w.size()));
  text = narrow(w);
  return true;
}

// Runs a program and waits for it; returns false with the error when it cannot start.
bool run_and_wait(const std::wstring& program, std::wstring command_line, const std::wstring& directory,
                  DWORD wait_ms, DWORD& exit_code, DWORD& error) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // command_line is taken by value because CreateProcessW may write into the buffer it is given.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &si, &pi)) {
    error = GetLastError();
    return false;
  }
  CloseHandle(pi.hThread);
  // When wait_ms runs out, the function still returns true, and exit_code holds whatever
  // GetExitCodeProcess reports for a process that is still running.
  WaitForSingleObject(pi.hProcess, wait_ms);
  exit_code = 0;
  GetExitCodeProcess(pi.hProcess, &exit_code);
  CloseHandle(pi.hProcess);
  return true;
}

// Winpeshl restarts the computer when its shell program ends: after a failure the user gets a
// command prompt to look around first.
int fail(bool dry_run) {
  // In a dry run no prompt is opened, and the program ends at once with 1.
  if (dry_run) return 1;
  say(pn::words::command_prompt());
  std::wstring cmd = system_dir() + L"\\cmd.exe";
  DWORD code = 0, error = 0;
  // This blocks until the user closes the prompt. The prompt's exit code and any start error are
  // ignored, and fail always returns 1.
  run_and_wait(cmd, L"cmd.exe", L"", INFINITE, code, error);
  return 1;
}

// The steps run in order: find share readings, read credentials, start the network, map the share,
// pick a reading, find setup and run it. Every failure goes through fail. Otherwise the exit code
// is setup's own, or 0 after a dry run.
int run(const pn::Options& o) {
  say(pn::words::banner());

  std::vector<pn::SharePath> readings;
  std::string source;
  // Sources are tried in this order: an explicit share argument, then load options given on the
  // command line, then the registry. source records which one was used, for the messages.
  if (!o.share.empty()) {
    source = "the command line";
    // A share argument that does not parse leaves readings empty, which ends in the no-share
    // message.
    if (auto s = pn::parse_share_path(o.share)) readings.push_back(*s);
  } else if (o.have_load_options) {
    source = "the command line's load options";
    readings = pn::load_option_readings(o.load_options);
  } else {
    source = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SystemStartOptions";
    std::string text;
    if (read_load_options(text)) readings = pn::load_option_readings(text);
  }
  if (readings.empty()) {
    say(pn::words::no_share_path(source));
    return fail(o.dry_run);
  }
  say(pn::words::share_from(readings.front(), source));

  // Without an explicit path, the INI is looked for at the root of %SYSTEMDRIVE%, or X: when that
  // variable is missing, for example X:\Unattend.ini.
  std::string ini = o.unattend.empty() ? narrow(environment(L"SYSTEMDRIVE", L"X:")) + "\\Unattend.ini" : o.unattend;
  pn::Credentials creds;
  std::string bytes;
  // A missing, unreadable or oversized INI is not fatal: creds stays empty and that is reported on
  // the next line.
  if (read_file(ini, bytes)) creds = pn::parse_unattend_ini(pn::ini_text_from_bytes(bytes));
  say(creds.empty() ? pn::words::no_credentials(ini) : pn::words::credentials_from(creds, ini));

  // With its own shell Windows PE has not run startnet.cmd, so the network is started here.
  std::wstring wpeinit = system_dir() + L"\\wpeinit.exe";
  // When wpeinit.exe is absent, the network step is skipped without a message.
  if (file_exists(narrow(wpeinit))) {
    say(pn::words::starting_network());
    if (o.dry_run) {
      say(pn::words::would_run(narrow(wpeinit)));
    } else {
      DWORD code = 0, error = 0;
      // The wait is at most five minutes (300000 ms), and a failure to start is only reported as a
      // warning.
      if (!run_and_wait(wpeinit, L"wpeinit.exe", L"", 5 * 60 * 1000, code, error))
        say("Warning: wpeinit did not start: " + error_text(error));
    }
  }

  // Every reading names the same server and share; they differ only in the head.
  pn::MapCommand map = pn::compose_map(readings.front(), creds);
  say(pn::words::mapping(map));
  if (o.dry_run) {
    say(pn::words::would_run(map.shown()));
  } else {
    // These wide copies must outlive the loop, because NETRESOURCEW only points into them.
    std::wstring local = wide(map.drive), remote = wide(map.remote), account = wide(map.account),
                 password = wide(map.password);
    NETRESOURCEW nr{};
    nr.dwType = RESOURCETYPE_DISK;
    nr.lpLocalName = local.data();
    nr.lpRemoteName = remote.data();
    bool mapped = false;
    for (int attempt = 1; attempt <= kMapAttempts && !mapped; ++attempt) {
      // A null password is passed when map.has_password is false, so an empty password stays
      // distinct from none. A null user name is passed when no account is set.
      DWORD rc = WNetAddConnection2W(&nr, map.has_password ? password.c_str() : nullptr,
                                     map.account.empty() ? nullptr : account.c_str(), 0);
      mapped = rc == NO_ERROR;
      if (!mapped) {
        say(pn::words::map_failed(map, rc, error_text(rc)));
        if (attempt < kMapAttempts) {
          say(pn::words::map_retry(attempt + 1, kMapAttempts));
          Sleep(kMapPauseMs);
        }
      }
    }
    // The wide copy of the password is wiped once mapping is over, whether it succeeded or not.
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    // A dry run never reaches this point, so fail is called with false.
    if (!mapped) return fail(false);
    say(pn::words::mapped(map));
  }

  // The readings differ only in their head directory. This probe runs after mapping, so the paths
  // on the mapped drive can be checked.
  const pn::SharePath& share = pn::choose_reading(readings, directory_exists);
  // The chosen head is reported only when there was more than one reading to choose from.
  if (readings.size() > 1) say(pn::words::head_directory(pn::kDrive, share));
  auto setup = pn::compose_setup(share, file_exists);
  if (!setup) {
    say(pn::words::no_setup(pn::setup_candidates(share)));
    return fail(o.dry_run);
  }
  say(pn::words::setup_found(*setup));
  if (o.dry_run) {
    say(pn::words::would_run(setup->command_line));
    return 0;
  }
  say(pn::words::starting_setup(*setup));
  std::wstring program = wide(setup->program);
  // Setup runs with its own folder as the working directory; for X:\sources\setup.exe that is
  // X:\sources.
  std::wstring directory = program.substr(0, program.rfind(L'\\'));
  DWORD code = 0, error = 0;
  if (!run_and_wait(program, wide(setup->command_line), directory, INFINITE, code, error)) {
    say(pn::words::setup_failed(*setup, error, error_text(error)));
    return fail(false);
  }
  say(pn::words::setup_ended(code));
  // Setup's exit code becomes the shell's exit code.
  return int(code);
}

}  // namespace

// Arguments are converted to UTF-8 before parsing. Help exits with 0; a parse error prints the
// message and usage and exits with 2.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  pn::Options o = pn::parse_arguments(args);
  if (o.help || !o.error.empty()) {
    if (!o.error.empty()) say("Error: " + o.error);
    say(pn::usage());
    return o.help ? 0 : 2;
  }
  return run(o);
}
