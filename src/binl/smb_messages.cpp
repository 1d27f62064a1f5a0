#include "binl/smb_messages.h"

#include <cstring>

#include "platform/bytes.h"

namespace quilo::binl::smb {
namespace {

constexpr uint8_t kFlags = 0x18;  // case-insensitive paths, canonicalised names
constexpr uint16_t kFlags2Negotiate = 0xC053;
constexpr uint16_t kFlags2 = 0xC007;
constexpr uint8_t kNoAndX = 0xFF;
constexpr size_t kLengthField = 4;

// Contents of both 24-byte password fields of the anonymous session setup: zeros. The account
// is empty, so the server takes the null session and ignores them.
constexpr uint8_t kPasswordField[24] = {};

struct Header {
  uint8_t command;
  uint16_t flags2;
  uint16_t tid, pid, uid, mid;
};

// Room for the largest request: the session setup with a server name of at most 15 characters
// is under 200 bytes. A request that does not fit comes back empty.
constexpr size_t kRequestMax = 1024;

void put_header(ByteWriter& w, const Header& h) {
  w.u32be(0);  // session header, length patched at the end
  const uint8_t sig[4] = {0xFF, 'S', 'M', 'B'};
  w.bytes(sig, 4);
  w.u8(h.command);
  w.u32le(0);  // status
  w.u8(kFlags);
  w.u16le(h.flags2);
  w.u16le(0);  // PID high
  w.zeros(8);  // signature
  w.u16le(0);  // reserved
  w.u16le(h.tid);
  w.u16le(h.pid);
  w.u16le(h.uid);
  w.u16le(h.mid);
}

// Offsets inside the SMB message (what the AndX offsets count) from a writer position.
size_t smb_offset(const ByteWriter& w) { return w.pos() - kLengthField; }

void put_utf16(ByteWriter& w, std::string_view s) {
  for (unsigned char c : s) w.u16le(c);
  w.u16le(0);
}

std::vector<uint8_t> finish(ByteWriter& w) {
  const size_t n = smb_offset(w);
  w.u8_at(0, 0);
  w.u8_at(1, static_cast<uint8_t>(n >> 16));
  w.u16be_at(2, static_cast<uint16_t>(n));
  if (!w.ok()) return {};
  auto out = w.written();
  return {out.begin(), out.end()};
}

// The UTF-16LE string starting at pos, up to its NUL, as 8-bit text (characters outside 8 bits
// become '?'). nullopt when no NUL lies inside the message.
std::optional<std::string> utf16_at(const ByteReader& r, size_t pos, size_t* next) {
  std::string s;
  for (;;) {
    const auto c = r.u16le_at(pos);
    if (!c) return std::nullopt;
    pos += 2;
    if (*c == 0) break;
    s.push_back(*c < 0x100 ? static_cast<char>(*c) : '?');
  }
  *next = pos;
  return s;
}

}  // namespace

std::vector<uint8_t> build_negotiate() {
  static constexpr const char* kDialects[] = {"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "Windows for Workgroups 3.1a",
                                              "LM1.2X002", "LANMAN2.1", "NT LM 0.12"};
  uint8_t buf[kRequestMax];
  ByteWriter w(buf, sizeof buf);
  put_header(w, {kComNegotiate, kFlags2Negotiate, 0, 65111, 0, 0});
  w.u8(0);  // no words
  const size_t count_at = w.pos();
  w.u16le(0);
  for (const char* d : kDialects) {
    w.u8(0x02);
    w.cstring(d);
  }
  w.u16le_at(count_at, static_cast<uint16_t>(w.pos() - count_at - 2));
  return finish(w);
}

std::vector<uint8_t> build_session_setup(std::string_view server, std::string_view share) {
  uint8_t buf[kRequestMax];
  ByteWriter w(buf, sizeof buf);
  put_header(w, {kComSessionSetupAndX, kFlags2, 0, 65111, 0, 8});
  w.u8(13);
  w.u8(kComTreeConnectAndX);
  w.u8(0);
  const size_t andx_at = w.pos();
  w.u16le(0);       // AndX offset, patched
  w.u16le(4356);    // maximum buffer
  w.u16le(5);       // maximum multiplex
  w.u16le(0);       // virtual circuit
  w.u32le(0);       // session key
  w.u16le(sizeof kPasswordField);
  w.u16le(sizeof kPasswordField);
  w.u32le(0);       // reserved
  w.u32le(0xD4);    // capabilities: Unicode, NT status, large files, NT SMBs
  const size_t count_at = w.pos();
  w.u16le(0);
  w.bytes(kPasswordField, sizeof kPasswordField);
  w.bytes(kPasswordField, sizeof kPasswordField);
  if (smb_offset(w) % 2) w.u8(0);  // Unicode strings start on an even offset
  for (int i = 0; i < 4; ++i) w.u16le(0);  // account, domain, native OS, native LAN manager
  w.u16le_at(count_at, static_cast<uint16_t>(w.pos() - count_at - 2));
  w.u16le_at(andx_at, static_cast<uint16_t>(smb_offset(w)));

  w.u8(4);
  w.u8(kNoAndX);
  w.u8(0);
  w.u16le(0);
  w.u16le(0x0008);  // extended response
  w.u16le(1);       // password length
  const size_t tree_count_at = w.pos();
  w.u16le(0);
  w.u8(0);  // password
  std::string path = "\\\\";
  path.append(server).append("\\").append(share);
  put_utf16(w, path);
  w.cstring("?????");
  w.u16le_at(tree_count_at, static_cast<uint16_t>(w.pos() - tree_count_at - 2));
  return finish(w);
}

std::vector<uint8_t> build_nt_create(uint16_t tid, uint16_t uid, uint16_t pid, uint16_t mid, uint32_t access,
                                     std::string_view name) {
  uint8_t buf[kRequestMax];
  ByteWriter w(buf, sizeof buf);
  put_header(w, {kComNtCreateAndX, kFlags2, tid, pid, uid, mid});
  w.u8(24);
  w.u8(kNoAndX);
  w.u8(0);
  w.u16le(0);
  w.u8(0);                                            // reserved
  w.u16le(static_cast<uint16_t>(2 * (name.size() + 1)));  // name length with its NUL
  w.u32le(0x10);                                      // extended response
  w.u32le(0);                                         // root directory
  w.u32le(access);
  w.u64le(0);                                         // allocation size
  w.u32le(0);                                         // attributes
  w.u32le(1);                                         // share access: read
  w.u32le(1);                                         // disposition: open
  w.u32le(0);                                         // create options
  w.u32le(2);                                         // impersonation
  w.u8(0);                                            // security flags
  const size_t count_at = w.pos();
  w.u16le(0);
  w.u8(0);  // pad: the name starts on an even offset
  put_utf16(w, name);
  w.u16le_at(count_at, static_cast<uint16_t>(w.pos() - count_at - 2));
  return finish(w);
}

std::vector<uint8_t> build_close(uint16_t tid, uint16_t uid, uint16_t pid, uint16_t mid, uint16_t fid) {
  uint8_t buf[kRequestMax];
  ByteWriter w(buf, sizeof buf);
  put_header(w, {kComClose, kFlags2, tid, pid, uid, mid});
  w.u8(3);
  w.u16le(fid);
  w.u32le(0);  // last-write time
  w.u16le(0);
  return finish(w);
}

std::vector<uint8_t> build_logoff(uint16_t uid) {
  uint8_t buf[kRequestMax];
  ByteWriter w(buf, sizeof buf);
  put_header(w, {kComLogoffAndX, 0, 0, 0, uid, 0});
  w.u8(2);
  w.u8(kNoAndX);
  w.u8(0);
  w.u16le(0);
  w.u16le(0);
  return finish(w);
}

std::optional<size_t> response_length(std::span<const uint8_t, 4> session_header) {
  const size_t n = static_cast<size_t>(session_header[2]) << 8 | session_header[3];
  if (n == 0 || n > kResponseBuffer) return std::nullopt;
  return n;
}

ResponseFault check_response(std::span<const uint8_t> message, uint8_t command) {
  if (message.size() <= kHeaderSize) return ResponseFault::kSize;
  if (message[0] != 0xFF || message[1] != 'S' || message[2] != 'M' || message[3] != 'B')
    return ResponseFault::kProtocol;
  if (message[4] != command) return ResponseFault::kCommand;
  return ResponseFault::kNone;
}

uint32_t response_status(std::span<const uint8_t> message) {
  return ByteReader(message).u32le_at(5).value_or(0);
}
uint16_t response_tid(std::span<const uint8_t> message) { return ByteReader(message).u16le_at(24).value_or(0); }
uint16_t response_uid(std::span<const uint8_t> message) { return ByteReader(message).u16le_at(28).value_or(0); }

const char* status_name(uint32_t status) {
  static constexpr struct {
    uint32_t status;
    const char* name;
  } kNames[] = {
      {0x00010002, "STATUS_INVALID_SMB"},
      {0x00050002, "STATUS_SMB_BAD_TID"},
      {0x00060001, "STATUS_SMB_BAD_FID"},
      {0x005B0002, "STATUS_SMB_BAD_UID"},
      {0xC0000008, "STATUS_INVALID_HANDLE"},
      {0xC0000022, "STATUS_ACCESS_DENIED"},
      {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
      {0xC000006D, "STATUS_LOGON_FAILURE"},
      {0xC00000CB, "STATUS_BAD_DEVICE_TYPE"},
      {0xC00000CC, "STATUS_BAD_NETWORK_NAME"},
      {0xC00000CE, "STATUS_TOO_MANY_SESSIONS"},
      {0xC00000CF, "STATUS_SHARING_PAUSED"},
      {0xC00000D0, "STATUS_REQUEST_NOT_ACCEPTED"},
      {0xC0000205, "STATUS_INSUFF_SERVER_RESOURCES"},
  };
  for (const auto& n : kNames)
    if (n.status == status) return n.name;
  return nullptr;
}

NegotiateResult read_negotiate(std::span<const uint8_t> message) {
  NegotiateResult out;
  const ByteReader r(message);
  out.status = response_status(message);
  if (out.status != 0) {
    out.kind = NegotiateResult::kStatus;
    return out;
  }
  const size_t words = r.u8_at(kHeaderSize).value_or(0);
  if (message.size() < kHeaderSize + 1 + 2 * words) {
    out.kind = NegotiateResult::kSize;
    return out;
  }
  if (words != 17 || r.u16le_at(kHeaderSize + 1) != 5) {
    out.kind = NegotiateResult::kDialect;
    return out;
  }
  // After the 17 words: byte count, the challenge (its length is the last word's low byte),
  // the domain name and the server name.
  const size_t challenge_len = *r.u8_at(kHeaderSize + 1 + 33);
  size_t pos = kHeaderSize + 1 + 34 + 2 + challenge_len;
  auto domain = utf16_at(r, pos, &pos);
  std::optional<std::string> server;
  if (domain) server = utf16_at(r, pos, &pos);
  if (!server || server->size() > 15) {
    out.kind = NegotiateResult::kServerName;
    return out;
  }
  out.server = std::move(*server);
  return out;
}

SessionResult read_session_setup(std::span<const uint8_t> message) {
  SessionResult out;
  const ByteReader r(message);
  out.status = response_status(message);
  if (out.status != 0) {
    out.kind = SessionResult::kStatus;
    return out;
  }
  // The session setup's AndX offset (its words begin with command, reserved, offset) leads to
  // the tree connect's words; with the extended response (7 words) its service follows 17
  // bytes further on.
  const auto andx = r.u16le_at(kHeaderSize + 3);
  static constexpr uint8_t kDisk[3] = {'A', ':', 0};
  uint8_t service[3] = {1, 1, 1};
  if (!andx || !r.copy_at(size_t{*andx} + 17, service, 3) || std::memcmp(service, kDisk, 3) != 0) {
    out.kind = SessionResult::kNotDisk;
    return out;
  }
  out.uid = response_uid(message);
  out.tid = response_tid(message);
  return out;
}

OpenResult read_nt_create(std::span<const uint8_t> message) {
  OpenResult out;
  const ByteReader r(message);
  out.status = response_status(message);
  if (out.status != 0) return out;
  // Words: AndX command, reserved, AndX offset, oplock level, then the file id.
  const size_t words = r.u8_at(kHeaderSize).value_or(0);
  if (words >= 3 && message.size() >= kHeaderSize + 1 + 2 * words) out.fid = r.u16le_at(kHeaderSize + 1 + 5);
  return out;
}

}  // namespace quilo::binl::smb
