/*
 * Parses FTP control lines: the command word and its verb, PORT and EPRT data addresses, the peer
 * check and the REST offset. Each parser works on a string_view and returns none on any malformed
 * input, never a partial result.
 */
#include "ftp/ftp_command.h"

#include <utility>

#include "platform/text.h"

namespace quilo::ftp {
namespace {

// The X-prefixed aliases map to the same verbs. verb_of matches an already upper-cased word
// exactly, in linear order.
constexpr std::pair<std::string_view, Verb> kVerbs[] = {
    {"USER", Verb::kUser}, {"PASS", Verb::kPass}, {"QUIT", Verb::kQuit}, {"NOOP", Verb::kNoop},
    {"ALLO", Verb::kAllo}, {"SYST", Verb::kSyst}, {"HELP", Verb::kHelp}, {"FEAT", Verb::kFeat},
    {"OPTS", Verb::kOpts}, {"CLNT", Verb::kClnt}, {"STRU", Verb::kStru}, {"MODE", Verb::kMode},
    {"TYPE", Verb::kType}, {"PWD", Verb::kPwd},   {"XPWD", Verb::kPwd},  {"CWD", Verb::kCwd},
    {"XCWD", Verb::kCwd},  {"CDUP", Verb::kCdup}, {"XCUP", Verb::kCdup}, {"MDTM", Verb::kMdtm},
    {"SIZE", Verb::kSize}, {"REST", Verb::kRest}, {"PORT", Verb::kPort}, {"EPRT", Verb::kEprt},
    {"PASV", Verb::kPasv}, {"EPSV", Verb::kEpsv}, {"LIST", Verb::kList}, {"NLST", Verb::kNlst},
    {"STAT", Verb::kStat}, {"RETR", Verb::kRetr}, {"STOR", Verb::kStor}, {"APPE", Verb::kAppe},
    {"STOU", Verb::kStou}, {"DELE", Verb::kDele}, {"RNFR", Verb::kRnfr}, {"RNTO", Verb::kRnto},
    {"MKD", Verb::kMkd},   {"XMKD", Verb::kMkd},  {"RMD", Verb::kRmd},   {"XRMD", Verb::kRmd},
    {"ABOR", Verb::kAbor}, {"SITE", Verb::kSite},
};

// A decimal number of at most max_digits digits, from the start of s; advances s.
std::optional<uint64_t> read_decimal(std::string_view& s, size_t max_digits) {
  size_t i = 0;
  uint64_t v = 0;
  // Reads up to max_digits + 1 digits so that an over-long number is rejected rather than split.
  // With max 3, "1234" gives none and s is left unchanged; 19 digits still fit in uint64_t.
  while (i < s.size() && i < max_digits + 1 && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + uint64_t(s[i] - '0');
    ++i;
  }
  if (i == 0 || i > max_digits) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

Verb verb_of(std::string_view upper_word) {
  if (upper_word.empty()) return Verb::kUnknown;
  for (const auto& [word, verb] : kVerbs)
    if (word == upper_word) return verb;
  return Verb::kUnknown;
}

Command parse_command(std::string_view line) {
  Command c;
  const size_t space = line.find(' ');
  // With no space the whole line is the word.
  c.word = upper(line.substr(0, space));
  c.verb = verb_of(c.word);
  if (space != std::string_view::npos) {
    // The argument is everything after the first space, inner spaces kept. "CWD " gives an empty
    // argument, and has_argument stays false.
    c.argument = std::string(line.substr(space + 1));
    c.has_argument = !c.argument.empty();
  }
  return c;
}

std::string loggable_command(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || !iequals(line.substr(0, space), "PASS"))
    return std::string(line);
  // "PASS secret" is logged as "PASS ****", and the case-insensitive compare covers "pass x" too.
  return std::string(line.substr(0, space + 1)) + "****";
}

// Example "192,168,1,5,4,1": address 0xC0A80105 and port 4*256+1 = 1025. Blanks are allowed around
// each field.
std::optional<DataTarget> parse_port_argument(std::string_view s) {
  uint32_t fields[6];
  for (int i = 0; i < 6; ++i) {
    skip_blanks(s);
    auto v = read_decimal(s, 3);
    if (!v || *v > 255) return std::nullopt;
    fields[i] = uint32_t(*v);
    skip_blanks(s);
    if (i < 5) {
      if (s.empty() || s.front() != ',') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  DataTarget t;
  t.address = (fields[0] << 24) | (fields[1] << 16) | (fields[2] << 8) | fields[3];
  t.port = uint16_t(fields[4] * 256 + fields[5]);
  if (t.address == 0 || t.port == 0) return std::nullopt;
  return t;
}

std::optional<DataTarget> parse_eprt_argument(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char d = s.front();
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || d == '.') return std::nullopt;
  s.remove_prefix(1);
  auto protocol = read_decimal(s, 1);
  if (!protocol || *protocol != 1 || s.empty() || s.front() != d) return std::nullopt;
  s.remove_prefix(1);
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    auto v = read_decimal(s, 3);
    if (!v || *v > 255) return std::nullopt;
    address = (address << 8) | uint32_t(*v);
    const char sep = i < 3 ? '.' : d;
    if (s.empty() || s.front() != sep) return std::nullopt;
    s.remove_prefix(1);
  }
  auto port = read_decimal(s, 5);
  // The port must be followed by exactly the closing delimiter and nothing else.
  if (!port || *port == 0 || *port > 65535 || s.size() != 1 || s.front() != d)
    return std::nullopt;
  if (address == 0) return std::nullopt;
  return DataTarget{address, uint16_t(*port)};
}

// A data target passes only when it is the control connection's own peer address and the port is
// 1024 or higher. Both addresses must be in the same numeric form the parsers build by shifting.
TargetCheck check_data_target(const DataTarget& target, uint32_t peer_address) {
  if (target.address != peer_address) return TargetCheck::kOtherAddress;
  if (target.port < 1024) return TargetCheck::kPrivilegedPort;
  return TargetCheck::kAllowed;
}

std::optional<uint64_t> parse_restart_offset(std::string_view s) {
  auto v = read_decimal(s, 19);
  // Values above INT64_MAX, e.g. 9999999999999999999, are rejected, so the offset fits a signed
  // 64-bit file position; trailing text fails too.
  if (!v || !s.empty() || *v > uint64_t(INT64_MAX)) return std::nullopt;
  return v;
}

}  // namespace quilo::ftp
