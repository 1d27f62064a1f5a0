/*
 * Works out, from text the loader and the network supply, where the installation share is, which
 * credentials map it, which setup starts and what is shown. load_option_readings splits the
 * QUILO_WIA_PATH value into candidate share paths, and choose_reading picks one by asking whether
 * its head directory exists. The unattend text is converted to UTF-8 and searched for the
 * credentials section. Those credentials become a MapCommand, and compose_setup builds the command
 * line through quote_argument. Every file and directory check goes through a caller-supplied
 * FileExists, so nothing here touches the file system.
 */
#include "penet/penet_logic.h"

#include <cstdarg>
#include <cstdio>

namespace quilo::penet {
namespace {

// Folds only ASCII A–Z; other bytes, including UTF-8 sequences, must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips only space, tab, CR and LF, so it also removes the CR of a CRLF line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, first measuring and then writing. The measuring pass consumes its
// va_list, which is why it works on a copy.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A formatting error (negative n) and an empty result both give an empty string.
  if (n > 0) {
    // vsnprintf needs one byte for its terminating NUL, so the string grows to n + 1 and is then
    // cut back to n.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(size_t(n));
  }
  va_end(ap);
  return out;
}

// A folder or server name of the share path: no empty, "." or ".." part, nothing that could
// end a quoted argument or change the path's meaning.
bool good_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c) {
    unsigned char u = static_cast<unsigned char>(ch);
    // Control bytes and DEL are refused, along with the quote and the characters Windows forbids
    // in file names. Bytes of 0x80 and above pass, so UTF-8 names are allowed.
    if (u < 0x20 || u == 0x7f || ch == '"' || ch == '/' || ch == '*' || ch == '?' || ch == '<' ||
        ch == '>' || ch == '|' || ch == ':')
      return false;
  }
  return true;
}

// Longest path Windows PE's setup path may reach with "Z:\" and "\sources\setup.exe".
constexpr size_t kMaxShareText = 259 - 21;

// Encodes a code point in 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string SharePath::unc_share() const { return "\\\\" + server + "\\" + share; }
std::string SharePath::unc_full() const { return unc_share() + "\\" + head; }

std::optional<SharePath> parse_share_path(std::string_view v) {
  v = trim(v);
  // The outer quotes come off once and the inside is trimmed again, so `" \\S\W\h "` reads as
  // `\\S\W\h`.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = trim(v.substr(1, v.size() - 2));
  // The length cap applies to the text after the quotes are removed but before trailing
  // backslashes are dropped.
  if (v.size() > kMaxShareText) return std::nullopt;
  if (v.substr(0, 2) != "\\\\") return std::nullopt;
  v.remove_prefix(2);
  while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
  // Splits what follows the leading `\\`. For example, `S\W\Win 10` gives S, W and "Win 10". The
  // last part runs to the end of the text.
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = v.find('\\');
    parts.push_back(v.substr(0, at));
    if (at == std::string_view::npos) break;
    v.remove_prefix(at + 1);
  }
  // Fewer than three parts means there is no head, so `\\S\W` alone is refused.
  if (parts.size() < 3) return std::nullopt;
  // A part that differs from its trimmed form has a leading or trailing blank, and is refused.
  for (auto p : parts)
    if (!good_component(p) || trim(p) != p) return std::nullopt;
  SharePath s;
  s.server = std::string(parts[0]);
  s.share = std::string(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) s.head += '\\';
    s.head += parts[i];
  }
  return s;
}

// Example: `QUILO_WIA_PATH=\\S\W\Win 10 x64 /noguiboot` gives the readings "Win 10 x64", "Win 10"
// and "Win", in that order. The walk stops at /noguiboot.
std::vector<SharePath> load_option_readings(std::string_view text) {
  static constexpr std::string_view kName = "QUILO_WIA_PATH";
  std::vector<SharePath> readings;
  for (size_t i = 0; i + kName.size() <= text.size(); ++i) {
    // The name counts only as a whole word, at the start of the text or after a blank or '/', so
    // XQUILO_WIA_PATH does not match.
    if (i > 0 && !blank(text[i - 1]) && text[i - 1] != '/') continue;
    if (!iequal(text.substr(i, kName.size()), kName)) continue;
    size_t p = i + kName.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    // A name without '=' is skipped, and the scan carries on to the next occurrence.
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    // The first QUILO_WIA_PATH decides; a bad one is not replaced by a later one.
    if (p < text.size() && text[p] == '"') {
      size_t end = text.find('"', p + 1);
      // An unclosed quote gives no readings. A closed quote around a bad path also ends up empty,
      // because nothing is pushed.
      if (end == std::string_view::npos) return {};
      if (auto s = parse_share_path(text.substr(p + 1, end - p - 1))) readings.push_back(*s);
      return readings;
    }
    size_t end = p;
    while (end < text.size() && !blank(text[end])) ++end;
    auto first = parse_share_path(text.substr(p, end - p));
    // When the first word is not a valid path, no longer reading is tried.
    if (!first) return {};
    readings.push_back(*first);
    // The loader writes the head's name unquoted: a head with blanks reaches into the
    // following words. Each longer reading stops before a word that is another option.
    while (true) {
      size_t next = end;
      while (next < text.size() && text[next] == ' ') ++next;
      // Only plain spaces may separate the words joined into a head. A tab, a line end or the end
      // of the text stops the walk, and so does a word starting with '/'.
      if (next == end || next >= text.size() || blank(text[next]) || text[next] == '/') break;
      size_t word_end = next;
      while (word_end < text.size() && !blank(text[word_end])) ++word_end;
      // A word holding '=' is taken to be the next option, so it is never joined.
      if (text.substr(next, word_end - next).find('=') != std::string_view::npos) break;
      auto longer = parse_share_path(text.substr(p, word_end - p));
      // A longer reading must still parse and name the same server and share; otherwise the walk
      // stops.
      if (!longer || longer->server != first->server || longer->share != first->share) break;
      // Each longer reading goes to the front, which keeps the vector ordered longest first and
      // leaves the shortest reading at the back.
      readings.insert(readings.begin(), *longer);
      end = word_end;
    }
    return readings;
  }
  return readings;
}

// The back of the readings is the shortest one, that is, the value up to the first blank.
std::optional<SharePath> parse_load_options(std::string_view text) {
  auto readings = load_option_readings(text);
  if (readings.empty()) return std::nullopt;
  return readings.back();
}

const SharePath& choose_reading(const std::vector<SharePath>& readings, const FileExists& dir_exists,
                                std::string_view drive) {
  for (const auto& r : readings)
    if (dir_exists(std::string(drive) + "\\" + r.head)) return r;
  // When no head directory exists, the shortest reading is returned. readings must not be empty
  // here.
  return readings.back();
}

std::string Credentials::account() const {
  if (user.empty()) return {};
  return domain.empty() ? user : domain + "\\" + user;
}

std::string ini_text_from_bytes(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    std::string out;
    // Reads little-endian 16-bit units. A trailing odd byte is dropped.
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
      unsigned u = static_cast<unsigned char>(b[i]) | (unsigned(static_cast<unsigned char>(b[i + 1])) << 8);
      // A high surrogate followed by a low one forms one code point. For example, 0xD83D 0xDE00
      // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
        unsigned lo = static_cast<unsigned char>(b[i + 2]) | (unsigned(static_cast<unsigned char>(b[i + 3])) << 8);
        if (lo >= 0xDC00 && lo < 0xE000) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A surrogate left without its partner becomes U+FFFD.
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
      append_utf8(out, u);
    }
    return out;
  }
  // Text without the UTF-16LE mark is treated as UTF-8. Only a UTF-8 mark is removed, and the
  // other bytes pass unchanged.
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  return std::string(b);
}

Credentials parse_unattend_ini(std::string_view text) {
  static constexpr std::string_view kSection = "windowsPE-Setup-Login-Credentials";
  Credentials c;
  bool inside = false;
  bool seen_domain = false, seen_user = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Splitting on LF and trimming also handles CRLF files.
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without ']' leaves the section, just as any other section name does. Entering the
      // section again later reads more keys, but keys already seen keep their first values.
      inside = close != std::string_view::npos && iequal(trim(line.substr(1, close - 1)), kSection);
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // One pair of surrounding quotes is removed, so `Password=""` gives an empty password that is
    // still present.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first use of a key counts, as with the Windows profile functions.
    if (iequal(key, "Domain") && !seen_domain) {
      c.domain = std::string(value);
      seen_domain = true;
    } else if (iequal(key, "Username") && !seen_user) {
      c.user = std::string(value);
      seen_user = true;
    } else if (iequal(key, "Password") && !c.has_password) {
      c.password = std::string(value);
      c.has_password = true;
    }
  }
  return c;
}

std::string quote_argument(std::string_view arg) {
  // An argument without blanks or quotes passes unquoted. An empty argument becomes `""`.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    if (ch == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote, so `a\"b` becomes
      // `"a\\\"b"`.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += ch;
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped. For example, `C:\a
  // b\` becomes `"C:\a b\\"`.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string MapCommand::shown() const {
  std::string s = "net use " + drive + " " + quote_argument(remote);
  // An empty password is shown as `""`, a non-empty one as the mask, and no password key adds
  // nothing.
  if (has_password) s += password.empty() ? " \"\"" : std::string(" ") + kMaskedPassword;
  if (!account.empty()) s += " " + quote_argument("/user:" + account);
  return s;
}

MapCommand compose_map(const SharePath& share, const Credentials& creds) {
  MapCommand m;
  m.drive = kDrive;
  // Only \\SERVER\SHARE is mapped. The head is reached on the drive through setup_candidates.
  m.remote = share.unc_share();
  m.account = creds.account();
  m.password = creds.password;
  m.has_password = creds.has_password;
  return m;
}

std::vector<std::string> setup_candidates(const SharePath& share, std::string_view drive) {
  std::string base = std::string(drive) + "\\" + share.head + "\\";
  return {base + "setup.exe", base + "sources\\setup.exe"};
}

std::vector<std::string> answer_candidates(const SharePath& share, std::string_view drive) {
  std::string base = std::string(drive) + "\\" + share.head + "\\";
  return {base + "Autounattend.xml", base + "Unattend.xml"};
}

std::optional<SetupCommand> compose_setup(const SharePath& share, const FileExists& exists,
                                          std::string_view drive) {
  SetupCommand s;
  for (const auto& c : setup_candidates(share, drive)) {
    if (exists(c)) {
      s.program = c;
      break;
    }
  }
  // Without a setup program there is no command, whether or not an answer file exists.
  if (s.program.empty()) return std::nullopt;
  for (const auto& a : answer_candidates(share, drive)) {
    if (exists(a)) {
      s.answer_file = a;
      break;
    }
  }
  // Example: `"Z:\Win 10\sources\setup.exe" /unattend:"Z:\Win 10\Autounattend.xml"`.
  s.command_line = quote_argument(s.program);
  if (!s.answer_file.empty()) {
    // setup reads /unattend:<file> as one argument: the quotes go around the path only.
    s.command_line += " /unattend:" + quote_argument(s.answer_file);
  }
  return s;
}

namespace words {
std::string banner() { return "QuiloPENet: Windows PE network client of Quilo v3.2.0"; }
// The string_view arguments are passed with %.*s because they need not end in a NUL.
std::string share_from(const SharePath& s, std::string_view source) {
  return format("Installation share: %s (from %.*s)", s.unc_full().c_str(), int(source.size()), source.data());
}
std::string head_directory(std::string_view drive, const SharePath& s) {
  return format("Head directory: %.*s\\%s", int(drive.size()), drive.data(), s.head.c_str());
}
std::string no_share_path(std::string_view source) {
  return format("Error: no valid QUILO_WIA_PATH=\\\\SERVER\\WIA_WDS_SHARE\\<head> in %.*s",
                int(source.size()), source.data());
}
std::string credentials_from(const Credentials& c, std::string_view ini) {
  std::string who = c.user.empty() ? std::string("the default user") : c.account();
  return format("Credentials: %s, password %s (from %.*s)", who.c_str(),
                c.has_password ? (c.password.empty() ? "empty" : kMaskedPassword) : "none",
                int(ini.size()), ini.data());
}
std::string no_credentials(std::string_view ini) {
  return format("Credentials: none in %.*s, connecting without a user name", int(ini.size()), ini.data());
}
std::string starting_network() { return "Starting the network (wpeinit)"; }
std::string mapping(const MapCommand& m) {
  return format("Mapping %s to %s", m.drive.c_str(), m.remote.c_str());
}
std::string map_failed(const MapCommand& m, unsigned long error, std::string_view reason) {
  return format("Error: cannot map %s to %s: error %lu, %.*s", m.drive.c_str(), m.remote.c_str(), error,
                int(reason.size()), reason.data());
}
std::string map_retry(int attempt, int attempts) {
  return format("Trying again (%d of %d)", attempt, attempts);
}
std::string mapped(const MapCommand& m) { return format("Mapped %s to %s", m.drive.c_str(), m.remote.c_str()); }
std::string setup_found(const SetupCommand& s) {
  if (s.answer_file.empty()) return format("Setup: %s, no answer file", s.program.c_str());
  return format("Setup: %s, answer file %s", s.program.c_str(), s.answer_file.c_str());
}
// Joins the paths tried with ", ", in the order they were tried.
std::string no_setup(const std::vector<std::string>& looked_at) {
  std::string list;
  for (const auto& l : looked_at) list += (list.empty() ? "" : ", ") + l;
  return "Error: setup not found; looked for " + list;
}
std::string starting_setup(const SetupCommand& s) { return "Starting setup: " + s.command_line; }
std::string setup_failed(const SetupCommand& s, unsigned long error, std::string_view reason) {
  return format("Error: cannot start %s: error %lu, %.*s", s.program.c_str(), error, int(reason.size()),
                reason.data());
}
std::string setup_ended(unsigned long code) { return format("Setup ended with exit code %lu", code); }
std::string command_prompt() { return "Opening a command prompt; close it to restart the computer"; }
std::string would_run(std::string_view command) {
  return format("Would run: %.*s", int(command.size()), command.data());
}
}  // namespace words

Options parse_arguments(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and skips past it. At the end of the list it
    // records an error instead.
    auto value = [&](std::string& into, bool* flag = nullptr) {
      if (i + 1 >= args.size()) {
        o.error = a + " needs a value";
        return;
      }
      into = args[++i];
      if (flag) *flag = true;
    };
    if (iequal(a, "/dry-run") || iequal(a, "--dry-run")) {
      o.dry_run = true;
    } else if (a == "/?" || iequal(a, "--help") || iequal(a, "/help")) {
      o.help = true;
    } else if (iequal(a, "--load-options") || iequal(a, "/load-options")) {
      // have_load_options tells an empty --load-options value apart from the option being absent.
      value(o.load_options, &o.have_load_options);
    } else if (iequal(a, "--share") || iequal(a, "/share")) {
      value(o.share);
    } else if (iequal(a, "--unattend") || iequal(a, "/unattend")) {
      value(o.unattend);
    } else {
      o.error = "unknown argument " + a;
    }
    // Parsing stops at the first error. When an option is repeated, the later value replaces the
    // earlier one.
    if (!o.error.empty()) break;
  }
  return o;
}

std::string usage() {
  return "Usage: QuiloPENet.exe [/dry-run] [--load-options TEXT | --share \\\\SERVER\\SHARE\\HEAD]"
         " [--unattend PATH]\n"
         "  Maps the installation share named by QUILO_WIA_PATH in the load options and starts\n"
         "  setup from it. /dry-run prints the commands and runs nothing.\n";
}

}  // namespace quilo::penet
