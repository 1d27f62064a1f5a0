// Decisions of QuiloPENet.exe, the client that Windows PE starts as its shell: where the
// installation share is, which credentials map it, which setup to start and what to tell the
// user. Plain standard C++ so that it builds both for Windows (mingw-w64) and natively for
// the unit tests; the Windows calls live in penet_main.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::penet {

// The share path handed over in the loader's load options:
// QUILO_WIA_PATH=\\SERVER\WIA_WDS_SHARE\<head>.
struct SharePath {
  std::string server;
  std::string share;
  std::string head;  // may hold further '\'-separated folders

  std::string unc_share() const;  // \\SERVER\SHARE
  std::string unc_full() const;   // \\SERVER\SHARE\head
};

// Finds QUILO_WIA_PATH in a load-options text (Windows PE keeps it in
// HKLM\SYSTEM\CurrentControlSet\Control\SystemStartOptions). The name is matched without
// regard to case, at the start of the text or after a blank or '/', with optional blanks
// around '='; a quoted value may hold blanks. Values that are not a
// \\server\share\head path, or that hold a quote, a control character, '/', or a "." or
// ".." folder, are refused: the text comes from the network.
// Gives the shortest reading: an unquoted value up to the next blank.
std::optional<SharePath> parse_load_options(std::string_view text);
// Every reading of the first QUILO_WIA_PATH, longest first: the loader writes the head's name
// unquoted, so \\S\WIA_WDS_SHARE\Win 10 x64 may name the head "Win 10 x64", "Win 10" or
// "Win". Longer readings take the following blank-separated words up to one that holds '='
// or starts with '/'. Empty when there is no valid share path. A quoted value has one reading.
std::vector<SharePath> load_option_readings(std::string_view text);
// A share path given alone (the command line's --share), with the same checks.
std::optional<SharePath> parse_share_path(std::string_view value);

// Credentials of section "windowsPE-Setup-Login-Credentials" in Unattend.ini, keys Domain,
// Username and Password (found without regard to case).
struct Credentials {
  std::string domain;
  std::string user;
  std::string password;
  bool has_password = false;  // a Password key was present (it may be empty)

  bool empty() const { return user.empty() && !has_password; }
  // DOMAIN\USER, or USER when there is no domain; empty without a user name.
  std::string account() const;
};

// The Unattend.ini text as read from disk: UTF-16LE (with its byte-order mark) or UTF-8
// (with or without one) becomes UTF-8.
std::string ini_text_from_bytes(std::string_view bytes);
// Reads the credentials section; a text without it gives empty credentials.
Credentials parse_unattend_ini(std::string_view text);

// One argument quoted for a Windows command line (the rules CommandLineToArgvW undoes).
std::string quote_argument(std::string_view arg);

constexpr const char* kDrive = "Z:";
constexpr const char* kMaskedPassword = "********";

// The drive mapping, as the equivalent "net use" command. The password appears only masked
// in the shown form; the Windows program maps with WNetAddConnection2 and never puts it on a
// command line.
struct MapCommand {
  std::string drive;   // Z:
  std::string remote;  // \\SERVER\SHARE
  std::string account; // empty: the connection's default
  std::string password;
  bool has_password = false;

  std::string shown() const;  // net use Z: \\SERVER\SHARE ******** /user:DOMAIN\USER
};
MapCommand compose_map(const SharePath& share, const Credentials& creds);

// Where setup may be on the mapped drive, in the order tried: <head>\setup.exe, then
// <head>\sources\setup.exe.
std::vector<std::string> setup_candidates(const SharePath& share, std::string_view drive = kDrive);
// Answer files looked for beside setup in the head: Autounattend.xml, then Unattend.xml.
std::vector<std::string> answer_candidates(const SharePath& share, std::string_view drive = kDrive);

using FileExists = std::function<bool(const std::string&)>;

struct SetupCommand {
  std::string program;       // Z:\head\setup.exe
  std::string answer_file;   // empty when none
  std::string command_line;  // what CreateProcess gets
};
// The longest reading whose head directory exists on the mapped drive; the shortest when none
// does. readings must not be empty.
const SharePath& choose_reading(const std::vector<SharePath>& readings, const FileExists& dir_exists,
                                std::string_view drive = kDrive);
// The first setup candidate that exists, started with /unattend: when an answer file lies in
// the head. Nothing when no setup is found.
std::optional<SetupCommand> compose_setup(const SharePath& share, const FileExists& exists,
                                          std::string_view drive = kDrive);

// The words shown for each step and failure.
namespace words {
std::string banner();
std::string share_from(const SharePath& share, std::string_view source);
std::string no_share_path(std::string_view source);
std::string head_directory(std::string_view drive, const SharePath& share);
std::string credentials_from(const Credentials& c, std::string_view ini_path);
std::string no_credentials(std::string_view ini_path);
std::string starting_network();
std::string mapping(const MapCommand& m);
std::string map_failed(const MapCommand& m, unsigned long error, std::string_view reason);
std::string map_retry(int attempt, int attempts);
std::string mapped(const MapCommand& m);
std::string setup_found(const SetupCommand& s);
std::string no_setup(const std::vector<std::string>& looked_at);
std::string starting_setup(const SetupCommand& s);
std::string setup_failed(const SetupCommand& s, unsigned long error, std::string_view reason);
std::string setup_ended(unsigned long exit_code);
std::string command_prompt();
std::string would_run(std::string_view command);
}  // namespace words

// Command line of the program itself.
struct Options {
  bool dry_run = false;
  bool help = false;
  std::string load_options;  // --load-options TEXT (instead of the registry)
  bool have_load_options = false;
  std::string share;         // --share \\S\SHARE\head (instead of the load options)
  std::string unattend;      // --unattend PATH (instead of %SYSTEMDRIVE%\Unattend.ini)
  std::string error;         // non-empty: the command line was not understood
};
Options parse_arguments(const std::vector<std::string>& args);  // without the program name
std::string usage();

}  // namespace quilo::penet
