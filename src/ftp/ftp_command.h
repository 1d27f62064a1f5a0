// Control-connection commands: how a received line becomes a command word and its argument,
// and the arguments of PORT and EPRT (where an active data connection may go).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::ftp {

// The command buffer of a session: a line that does not end within these bytes is refused
// once ("500 Command line is too long !") and dropped up to its end.
inline constexpr size_t kCommandBufferSize = 292;
// The longest line delivered: the buffer holds it with its end.
inline constexpr size_t kMaxCommandLine = kCommandBufferSize - 1;
// CR, LF and NUL end a line.
inline constexpr std::string_view kCommandLineEnds{"\r\n\0", 3};

enum class Verb {
  kUnknown, kUser, kPass, kQuit, kNoop, kAllo, kSyst, kHelp, kFeat, kOpts, kClnt, kStru, kMode,
  kType, kPwd, kCwd, kCdup, kMdtm, kSize, kRest, kPort, kEprt, kPasv, kEpsv, kList, kNlst,
  kStat, kRetr, kStor, kAppe, kStou, kDele, kRnfr, kRnto, kMkd, kRmd, kAbor, kSite,
};

struct Command {
  std::string word;      // upper case
  Verb verb = Verb::kUnknown;
  std::string argument;  // the rest of the line after the first space, spaces included
  // False when the line has no space or nothing follows it: the command came without one.
  bool has_argument = false;
};

// Splits a line at its first space.
Command parse_command(std::string_view line);
Verb verb_of(std::string_view upper_word);

// The line as the log and the console show it: a PASS argument is masked.
std::string loggable_command(std::string_view line);

// Where an active data connection goes: IPv4 address and port, both in host order.
struct DataTarget {
  uint32_t address = 0;
  uint16_t port = 0;
};

// PORT h1,h2,h3,h4,p1,p2: six decimal numbers, each at most 255, a non-zero address and a
// non-zero port.
std::optional<DataTarget> parse_port_argument(std::string_view argument);
// EPRT |1|a.b.c.d|port|: any delimiter of printable ASCII, protocol 1 (IPv4) only.
std::optional<DataTarget> parse_eprt_argument(std::string_view argument);

enum class TargetCheck {
  kAllowed,
  kOtherAddress,    // not the control connection's peer (bounce)
  kPrivilegedPort,  // below 1024 (bounce onto a well-known service)
};
// An active data connection goes only back to the control connection's peer (peer_address in
// host order), on an unprivileged port.
TargetCheck check_data_target(const DataTarget& target, uint32_t peer_address);

// REST argument: a 64-bit decimal offset; anything else is refused.
std::optional<uint64_t> parse_restart_offset(std::string_view argument);

}  // namespace quilo::ftp
