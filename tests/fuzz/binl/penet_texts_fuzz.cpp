// QuiloPENet's readers of outside text: the load options (from the network boot), Unattend.ini
// (from the image) and the quoting of paths for setup's command line. Checked properties: an
// accepted share path reads back the same and holds nothing that could end a quoted argument;
// the shown mapping command never depends on the password; a quoted argument splits back into
// itself under the Windows command-line rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "penet/penet_logic.h"

namespace pn = quilo::penet;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The argument rules of CommandLineToArgvW for arguments after the program name.
std::vector<std::string> split_command_line(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') ++backslashes, ++i;
      if (i < s.size() && s[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto readings = pn::load_option_readings(text);
  auto shortest = pn::parse_load_options(text);
  check(readings.empty() == !shortest);
  for (size_t i = 0; i < readings.size(); ++i) {
    const pn::SharePath* share = &readings[i];
    check(share->unc_share() == readings.back().unc_share());
    if (i > 0) check(share->head.size() < readings[i - 1].head.size());
    const std::string full = share->unc_full();
    auto again = pn::parse_share_path(full);
    check(again && again->server == share->server && again->share == share->share && again->head == share->head);
    for (char c : full) check(c != '"' && static_cast<unsigned char>(c) >= 0x20 && c != '/');
    for (const auto& candidate : pn::setup_candidates(*share)) {
      auto args = split_command_line(pn::quote_argument(candidate));
      check(args.size() == 1 && args[0] == candidate);
    }
  }

  pn::Credentials creds = pn::parse_unattend_ini(pn::ini_text_from_bytes(text));
  pn::SharePath s{"SRV", "WIA_WDS_SHARE", "h"};
  pn::Credentials other = creds;
  other.password = creds.password.empty() ? "" : "x";
  check(pn::compose_map(s, creds).shown() == pn::compose_map(s, other).shown());

  std::string arg(text.substr(0, text.find('\0')));
  if (arg.find_first_of("\r\n") == std::string::npos) {
    auto args = split_command_line(pn::quote_argument(arg));
    check(args.size() == 1 && args[0] == arg);
  }
  return 0;
}
