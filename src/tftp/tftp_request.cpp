/*
 * Checks an incoming RRQ or WRQ before anything is opened. It reads the opcode, name and mode from
 * the zero-padded buffer and rewrites the name to the server's form. It then applies the security
 * level using a FileLookup the caller supplies, and refuses an overlong final path. Each refusal
 * returns a RequestCheck with ok false and the code for the ERROR packet; negotiation later starts
 * at options_at.
 */
#include "tftp/tftp_request.h"

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace quilo::tftp {

void RequestBuffer::assign(std::span<const uint8_t> datagram) {
  // Clearing first keeps every byte past the datagram zero. The last array byte, beyond the 516
  // that may be copied, stays the NUL guard.
  bytes.fill(0);
  length = datagram.size() < kRequestBuffer ? datagram.size() : kRequestBuffer;
  if (length) std::memcpy(bytes.data(), datagram.data(), length);
}

void normalise_name(std::string& name, bool translate_unix_names, bool backslash_virtual_root) {
  if (translate_unix_names)
    for (char& c : name)
      if (c == '/') c = '\\';
  // Only a lower-case drive letter followed by ':' changes: "c:\boot" becomes "C:\boot".
  if (name.size() >= 2 && name[1] == ':' && name[0] >= 'a' && name[0] <= 'z')
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
  // Example: with both flags, "/boot/a" becomes "\boot\a" and then "boot\a"; only one leading
  // backslash is removed.
  if (backslash_virtual_root && !name.empty() && name[0] == '\\') name.erase(0, 1);
}

bool name_is_clean(const std::string& name) {
  return name.find("..") == std::string::npos && name.find("\\\\") == std::string::npos;
}

uint32_t block_count(uint64_t size, uint32_t blksize) {
  // A zero blksize counts as 512. The +1 counts the final short block, which is empty when the
  // size divides evenly: 1024 bytes in 512-byte blocks make 3 blocks.
  return static_cast<uint32_t>(size / (blksize ? blksize : 512) + 1);
}

namespace {

const char* errno_text(int err) {
  return strerror(err);  // fixed texts of the C library; no buffer shared between calls
}

bool mode_of(const char* text, int* mode) {
  if (iequals(text, "netascii") || iequals(text, "ascii")) { *mode = kModeNetascii; return true; }
  if (iequals(text, "mail")) { *mode = kModeMail; return true; }
  if (iequals(text, "octet") || iequals(text, "binary")) { *mode = kModeOctet; return true; }
  return false;
}

RequestCheck refuse(RequestCheck r, int code) {
  r.ok = false;
  r.error_code = code;
  return r;
}

}  // namespace

RequestCheck check_tftp_request(const RequestBuffer& req, const RequestSettings& s,
                                const LookupFn& lookup, LogList* log) {
  RequestCheck r;
  // The opcode is the big-endian value of the first two bytes.
  r.opcode = req.bytes[0] << 8 | req.bytes[1];
  if (r.opcode != kRrq && r.opcode != kWrq) {
    add_log(log, kLogFailure, strprintf("TFTP Err: Unexpected request %d from peer; returning EBADOP", r.opcode));
    return refuse(r, kErrIllegalOp);
  }
  // The buffer is zero beyond the datagram and has a NUL guard, so these are C strings.
  const char* name = req.text_at(2);
  size_t name_len = strlen(name);
  // strlen stops at the zero padding or at the guard at index 516.
  if (name_len >= 260) {
    add_log(log, kLogFailure, "TFTP Err: File name too long; returning EBADOP");
    return refuse(r, kErrIllegalOp);
  }
  r.name.assign(name, name_len);
  if (r.name.find('%') != std::string::npos) {
    add_log(log, kLogNotable, "TFTP Err: unable to handle filenames with a percent sign");
    return refuse(r, kErrAccess);
  }
  add_log(log, kLogDetail, strprintf("TFTP Inf: FileName is <%s>", r.name.c_str()));
  r.write_dir_txt = r.opcode == kRrq && s.dir_text_file;

  size_t mode_at = 2 + name_len + 1;
  const char* mode_text = mode_at < req.bytes.size() ? req.text_at(mode_at) : "";
  r.mode_text = mode_text;
  // options_at points past the mode's NUL even when the mode is then refused.
  r.options_at = mode_at + r.mode_text.size() + 1;
  if (!mode_of(mode_text, &r.mode)) {
    add_log(log, kLogFailure, "TFTP Err: Incorrect message");
    return refuse(r, kErrIllegalOp);
  }
  add_log(log, kLogDetail12, strprintf("TFTP Inf: Mode is <%s>", mode_text));
  add_log(log, kLogNotable, strprintf("TFTP Inf: %s file <%s>. Mode %s", r.opcode == kRrq ? "Read" : "Write",
                            r.name.c_str(), mode_text));

  normalise_name(r.name, s.translate_unix_names, s.backslash_virtual_root);

  // Security level. Levels 1 to 3 also keep every name below the root, links included.
  bool clean = name_is_clean(r.name);
  // The lookup runs before the level is applied, so every level sees the file's existence, type
  // and size, and whether it stays below the root.
  r.file = lookup(r.name);
  int deny_errno = 0;
  switch (s.security_level) {
    case 0:
      break;
    case 1:
      if (!clean) deny_errno = EACCES;
      break;
    case 2:
      if (!clean) deny_errno = EACCES;
      else if (r.opcode == kWrq) {
        // Level 2 accepts an upload only over an existing, empty, non-directory file.
        if (!r.file.exists) deny_errno = ENOENT;
        else if (r.file.is_directory || r.file.size != 0) deny_errno = EACCES;
      }
      break;
    // Any level other than 0, 1 and 2 acts as 3.
    default:  // 3, read only
      if (!clean || r.opcode == kWrq) deny_errno = EACCES;
      break;
  }
  // At levels 1 and up, even a clean name is refused when its resolved path leaves the root.
  if (!deny_errno && s.security_level != 0 && !r.file.inside) deny_errno = EACCES;
  if (deny_errno) {
    add_log(log, kLogNotable, strprintf("TFTP Err: EACCESS on file <%s> Error: %s", r.name.c_str(),
                              errno_text(deny_errno)));
    return refuse(r, kErrAccess);
  }

  // The final path as the system spells it: root, one separator, the name.
  const std::string& root = s.working_directory;
  bool has_sep = !root.empty() && (root.back() == '/' || root.back() == '\\');
  // Example: root "/srv/tftp" and name "boot\a" give "/srv/tftp\boot\a", which is used only for
  // the log and the length check.
  std::string final_name = root + (has_sep ? "" : "\\") + r.name;
  add_log(log, kLogDetail10, strprintf("TFTP Inf: final name : <%s>", final_name.c_str()));
  if (final_name.size() >= 260) {
    add_log(log, kLogFailure, "TFTP Err: File name too long, returning EBADOP");
    return refuse(r, kErrIllegalOp);
  }
  r.ok = true;
  return r;
}

}  // namespace quilo::tftp
