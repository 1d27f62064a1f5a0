// Fuzzes the control connection's command reader and the PORT/EPRT argument readers.
// Input: one control line as a client may send it (the framing removes CR, LF and NUL).
// Properties: a parsed command rebuilds its line; an accepted PORT or EPRT target has a
// non-zero address and port and re-reads to the same target from its own text; a target
// passes the bounce check only when it is the peer on an unprivileged port; a virtual path
// never keeps a ".." component; a masked PASS never shows its argument.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/ftp_command.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_path.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

std::string port_text(const quilo::ftp::DataTarget& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%u,%u,%u,%u,%u,%u", t.address >> 24, (t.address >> 16) & 255,
                (t.address >> 8) & 255, t.address & 255, t.port >> 8, t.port & 255);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo::ftp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The framing hands over lines without their ends.
  const size_t end = in.find_first_of(kCommandLineEnds);
  std::string_view line = in.substr(0, end);
  if (line.size() > kMaxCommandLine) line = line.substr(0, kMaxCommandLine);

  const Command c = parse_command(line);
  std::string rebuilt = c.word;
  const size_t space = line.find(' ');
  if (space != std::string_view::npos) rebuilt += " " + c.argument;
  check(rebuilt.size() == line.size(), "command rebuilds its line");
  check(c.has_argument == !c.argument.empty(), "argument flag");

  const std::string logged = loggable_command(line);
  if (c.word == "PASS" && space != std::string_view::npos)
    check(logged == std::string(line.substr(0, space + 1)) + "****", "password masked");
  else
    check(logged == line, "other lines logged as they are");

  const uint32_t peer = 0x7F000001;
  for (auto t : {parse_port_argument(c.argument), parse_eprt_argument(c.argument)}) {
    if (!t) continue;
    check(t->address != 0 && t->port != 0, "target not zero");
    auto again = parse_port_argument(port_text(*t));
    check(again && again->address == t->address && again->port == t->port, "target re-reads");
    const bool allowed = check_data_target(*t, peer) == TargetCheck::kAllowed;
    check(allowed == (t->address == peer && t->port >= 1024), "bounce check");
  }

  const std::string v = virtual_path("/a/b", c.argument);
  check(!v.empty() && v.front() == '/', "virtual path absolute");
  check(v.find("/../") == std::string::npos && v.find("\\") == std::string::npos &&
            (v.size() < 3 || v.compare(v.size() - 3, 3, "/..") != 0),
        "no .. left");

  std::string path;
  parse_list_argument(c.argument, &path);
  check(path.size() <= c.argument.size(), "list path inside argument");
  parse_restart_offset(c.argument);
  return 0;
}
