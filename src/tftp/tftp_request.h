// parse_tftp_request's decisions: the request's opcode, name, mode, the name's normalisation
// and the security levels. Pure: the file system is asked through a lookup callback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/log_sink.h"
#include "tftp/tftp_packet.h"

namespace quilo::tftp {

// The settings the request check and the option negotiation read.
struct RequestSettings {
  int security_level = 3;
  bool translate_unix_names = true;
  bool backslash_virtual_root = false;
  bool dir_text_file = false;
  std::string working_directory;  // POSIX path of the root
  bool negotiate_options = true;
  bool pxe_compatibility = false;
  int limit_blksize = 1468;
  int limit_windowsize = 16;
  int timeout = 3;
  bool port_option = false;
  int tftp_port = 69;
};

// What the request check needs to know about the file a normalised name leads to.
struct FileLookup {
  std::string path;      // POSIX path to open
  bool exists = false;
  bool is_directory = false;
  uint64_t size = 0;
  bool inside = true;    // the path stays below the root, symbolic links followed
};
using LookupFn = std::function<FileLookup(const std::string& name)>;

enum TransferMode : int { kModeOctet = 0, kModeNetascii = 1, kModeMail = 2 };

// The request as received: a 516-byte buffer, zero beyond the datagram, plus one NUL guard.
struct RequestBuffer {
  std::array<uint8_t, kRequestBuffer + 1> bytes{};
  size_t length = 0;
  // Copies at most 516 bytes of a datagram.
  void assign(std::span<const uint8_t> datagram);
  const char* text_at(size_t pos) const { return reinterpret_cast<const char*>(bytes.data() + pos); }
};

struct RequestCheck {
  bool ok = false;
  int error_code = 0;          // the ERROR packet's code when !ok
  int opcode = 0;
  std::string name;            // normalised in place as the request's name
  int mode = kModeOctet;
  std::string mode_text;
  size_t options_at = 0;       // offset just after the mode's NUL
  bool write_dir_txt = false;  // a read with TFTP_DirTextFile set
  FileLookup file;             // the looked-up final path
};

// Steps 1 to 8 of the request check. Every refusal logs one line and gives an error code.
RequestCheck check_tftp_request(const RequestBuffer& req, const RequestSettings& s,
                                const LookupFn& lookup, LogList* log);

// The name's normalisation: "/" to "\" (translate), drive letter upper case, one leading
// "\" removed (virtual root).
void normalise_name(std::string& name, bool translate_unix_names, bool backslash_virtual_root);

// A name is clean when it holds neither ".." nor two backslashes in a row.
bool name_is_clean(const std::string& name);

// Block count of a transfer: size / blksize + 1.
uint32_t block_count(uint64_t size, uint32_t blksize);

}  // namespace quilo::tftp
