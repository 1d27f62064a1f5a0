// The SMB share test: the five requests against bytes worked out by hand, the response checks
// on crafted answers, and the whole conversation against a scripted server on 127.0.0.1 (each
// fault of each request, refusals and silence) with the share definition read by testparm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "binl/smb_messages.h"
#include "binl/testshare.h"
#include "platform/bytes.h"
#include "platform/log_sink.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns hand-written hex into bytes so that expected messages can be grouped with spaces. Any
// character that is not a hex digit is skipped, upper- and lower-case digits both count, and a
// lone digit left at the end is dropped: "0A 1" gives {0x0A}.
Bytes hex(std::string_view text) {
  Bytes out;
  int half = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    // half holds the first nibble of a pair, or -1 while no nibble is pending.
    if (half < 0) {
      half = v;
    } else {
      // The pending digit becomes the high nibble: '5' then '3' gives 0x53.
      out.push_back(static_cast<uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Appends the characters as single bytes and, unless nul is false, a terminating zero byte.
void append_text(Bytes& b, std::string_view s, bool nul = true) {
  b.insert(b.end(), s.begin(), s.end());
  if (nul) b.push_back(0);
}
// Writes each char as a low byte with a zero high byte, so it only gives proper UTF-16LE for ASCII
// text. A two-byte zero terminator follows: "AB" gives 41 00 42 00 00 00.
void append_utf16(Bytes& b, std::string_view s) {
  for (char c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(SmbRequests, NegotiateBytes) {
  // The first four bytes are the session header, whose low bytes 0x85 give the 133-byte message
  // length checked below.
  Bytes want = hex("00 000085  FF534D42 72 00000000 18 53C0 0000 0000000000000000 0000"
                   "0000 57FE 0000 0000  00 6200");
  // Each dialect string is preceded by 0x02 and ends in a NUL from append_text.
  for (const char* d : {"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "Windows for Workgroups 3.1a", "LM1.2X002",
                        "LANMAN2.1", "NT LM 0.12"}) {
    want.push_back(0x02);
    append_text(want, d);
  }
  // Checks the hand-written table against its own declared length before comparing it with the
  // builder, so a typo in the expected bytes fails here and not as a vague mismatch.
  ASSERT_EQ(want.size(), 4u + 133u);
  EXPECT_EQ(smb::build_negotiate(), want);
}

TEST(SmbRequests, SessionSetupWithTreeConnectBytes) {
  Bytes want = hex("00 0000B0  FF534D42 73 00000000 18 07C0 0000 0000000000000000 0000"
                   "0000 57FE 0000 0800"
                   "0D 75 00 7600 0411 0500 0000 00000000 1800 1800 00000000 D4000000 3900");
  want.insert(want.end(), 57, 0);  // two password fields, pad, four empty Unicode strings
  // Checks the session-setup part on its own, so that the chained tree connect is known to start
  // at message byte 118.
  ASSERT_EQ(want.size(), 4u + 118u);
  append(want, hex("04 FF 00 0000 0800 0100 2F00 00"));
  // The server and share names passed to build_session_setup appear only in this UNC path: 19
  // characters, so 38 bytes plus the 2-byte terminator.
  append_utf16(want, "\\\\SRV\\WIA_RIS_SHARE");
  append_text(want, "?????");
  EXPECT_EQ(smb::build_session_setup("SRV", "WIA_RIS_SHARE"), want);
}

// The arguments 0x0801, 100, 9 and 17 appear little-endian in the header as 0108, 6400, 0900 and
// 1100.
TEST(SmbRequests, OpenCloseAndLogoffBytes) {
  Bytes open = hex("00 00006A  FF534D42 A2 00000000 18 07C0 0000 0000000000000000 0000"
                   "0108 0900 6400 1100"
                   "18 FF 00 0000 00 1600 10000000 00000000 20000000 0000000000000000 00000000"
                   "01000000 01000000 00000000 02000000 00 1700 00");
  // The file name is 10 characters, so 22 bytes with its terminator.
  append_utf16(open, "astamp.dat");
  EXPECT_EQ(smb::build_nt_create(0x0801, 100, 9, 17, smb::kAccessExecute, "astamp.dat"), open);

  // The fid 0x4003 is written little-endian as 0340 in the close words.
  EXPECT_EQ(smb::build_close(0x0801, 100, 9, 17, 0x4003),
            hex("00 000029  FF534D42 04 00000000 18 07C0 0000 0000000000000000 0000"
                "0108 0900 6400 1100  03 0340 00000000 0000"));
  // Log-off carries only the 100 (6400); the other header ids are zero.
  EXPECT_EQ(smb::build_logoff(100), hex("00 000027  FF534D42 74 00000000 18 0000 0000 0000000000000000 0000"
                                        "0000 0000 6400 0000  02 FF 00 0000 0000"));
}

// ---------------------------------------------------------------------------------------------
// Responses

// Session header and SMB header of a response, then body (word count onwards).
Bytes response(uint8_t command, uint32_t status, const Bytes& body, uint16_t tid = 0x0801, uint16_t uid = 100) {
  // The signature plus command byte plus the 27 field bytes below make the 32-byte SMB header. The
  // tests rely on this when they cut messages to 32 bytes or read words at offset 33.
  Bytes m = hex("FF534D42");
  m.push_back(command);
  // 27 bytes: status 4, one byte, two bytes, 12 zero bytes, then four 16-bit ids.
  uint8_t fields[27] = {};
  ByteWriter w(fields, sizeof fields);
  w.u32le(status);
  w.u8(0x98);
  w.u16le(0xC007);
  w.zeros(12);
  // tid and uid are the values the client is expected to reuse. With the defaults, the
  // conversation test sees 0x0801 and 100 echoed in its later requests.
  w.u16le(tid);
  w.u16le(65111);
  w.u16le(uid);
  w.u16le(0);
  m.insert(m.end(), fields, fields + sizeof fields);
  append(m, body);
  // The length goes big-endian into the low three bytes after a zero type byte. For example, a
  // close answer of 32 header bytes plus the body "00 0000" is 35 bytes, giving 00 00 00 23.
  Bytes out = {0, static_cast<uint8_t>(m.size() >> 16), static_cast<uint8_t>(m.size() >> 8),
               static_cast<uint8_t>(m.size())};
  append(out, m);
  return out;
}

// Drops the 4-byte session header, leaving what the response readers take.
Bytes message_of(const Bytes& r) { return Bytes(r.begin() + 4, r.end()); }

// The words are written into a 34-byte array (17 words), but only 2 * words bytes are copied. A
// smaller word count such as 13 cuts off the tail, including the challenge length.
Bytes negotiate_body(std::string_view domain, std::string_view server, uint16_t dialect = 5, uint8_t words = 17) {
  Bytes b = {words};
  uint8_t w[34] = {};
  ByteWriter ww(w, sizeof w);
  // The dialect is an index into the six strings of build_negotiate. Index 5 is "NT LM 0.12", and
  // any other index tests a refused dialect.
  ww.u16le(dialect);
  ww.u8(3);
  ww.u16le(50);
  ww.u16le(1);
  ww.u32le(16644);
  ww.u32le(65536);
  ww.u32le(0);
  ww.u32le(0xD4);
  // The field sizes add up to exactly 34 bytes, ending with the challenge length byte.
  ww.zeros(10);
  ww.u8(8);  // challenge length
  b.insert(b.end(), w, w + 2 * words);
  // Eight challenge bytes, matching the length byte above, followed by the domain and server
  // names.
  Bytes bytes = hex("0102030405060708");
  append_utf16(bytes, domain);
  append_utf16(bytes, server);
  // The byte count is written little-endian over the challenge and both names.
  b.push_back(static_cast<uint8_t>(bytes.size()));
  b.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  append(b, bytes);
  return b;
}

// Session setup (3 words) chained to the extended tree connect (7 words) with its service.
Bytes session_body(std::string_view service) {
  // The AndX offset 0x29 is 41, which is the 32-byte header plus these 9 bytes (word count, three
  // words, zero byte count). It therefore lands on the word count of the tree connect appended
  // next.
  Bytes b = hex("03 75 00 2900 0000 0000");  // the tree connect at offset 41
  // Seven words after the count byte; the AndX command 0xFF ends the chain.
  append(b, hex("07 FF 00 0000 0100 FF011F00 FF011F00"));
  Bytes bytes;
  append_text(bytes, service);
  append_utf16(bytes, "NTFS");
  // The service (for example "A:" with NUL, 3 bytes) plus the UTF-16 "NTFS" (10 bytes) gives a
  // byte count of 13. Only the low byte is set, since the sum stays below 256 here.
  b.push_back(static_cast<uint8_t>(bytes.size()));
  b.push_back(0);
  append(b, bytes);
  return b;
}

// Word count 42, so 84 bytes of words. The fid sits little-endian at body bytes 6 and 7, and the
// rest of the words are zero-filled up to 1 + 84 bytes.
Bytes open_body(uint16_t fid) {
  Bytes b = {42, 0xFF, 0, 0, 0, 0};
  b.push_back(static_cast<uint8_t>(fid));
  b.push_back(static_cast<uint8_t>(fid >> 8));
  b.resize(1 + 84, 0);
  // A zero byte count closes the body.
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The cases show how the length is taken: only the low 16 bits count, the type byte and high byte
// are ignored, and zero or anything above 5120 (0x1400) gives no length.
TEST(SmbResponses, LengthFromTheLowSixteenBits) {
  struct Case {
    const char* name;
    Bytes header;
    std::optional<size_t> want;
  } cases[] = {
      {"zero", hex("00000000"), std::nullopt},
      {"one", hex("00000001"), 1},
      {"buffer size", hex("00001400"), 5120},
      {"one over the buffer", hex("00001401"), std::nullopt},
      {"high byte ignored", hex("00FF0040"), 64},
      {"type byte ignored", hex("85000020"), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed-extent span needs exactly the four header bytes, which every case holds.
    EXPECT_EQ(smb::response_length(std::span<const uint8_t, 4>(c.header.data(), 4)), c.want);
  }
}

TEST(SmbResponses, CommonChecks) {
  // A close answer with a zero word count and zero byte count, the smallest accepted message.
  const Bytes good = message_of(response(smb::kComClose, 0, hex("00 0000")));
  // The header alone, without even a word count, counts as a size fault.
  Bytes header_only(good.begin(), good.begin() + 32);
  Bytes bad_sig = good;
  // Only the first signature byte changes, which is enough to fail the protocol check.
  bad_sig[0] = 0xFE;  // an SMB2 answer
  struct Case {
    const char* name;
    Bytes message;
    uint8_t command;
    smb::ResponseFault want;
  } cases[] = {
      {"accepted", good, smb::kComClose, smb::ResponseFault::kNone},
      {"32 bytes", header_only, smb::kComClose, smb::ResponseFault::kSize},
      {"empty", {}, smb::kComClose, smb::ResponseFault::kSize},
      {"signature", bad_sig, smb::kComClose, smb::ResponseFault::kProtocol},
      {"other command", good, smb::kComLogoffAndX, smb::ResponseFault::kCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smb::check_response(c.message, c.command), c.want);
  }
}

TEST(SmbResponses, Negotiate) {
  // Cut to the 32-byte header, the word count and 20 of the 34 word bytes, so the message is
  // shorter than its 17 declared words.
  Bytes cut = message_of(response(smb::kComNegotiate, 0, negotiate_body("D", "S")));
  cut.resize(33 + 20);
  Bytes no_nul = message_of(response(smb::kComNegotiate, 0, negotiate_body("DOMAIN", "SERVER")));
  // Dropping the last two bytes removes the UTF-16 terminator of the server name, which comes last
  // in the body.
  no_nul.resize(no_nul.size() - 2);
  struct Case {
    const char* name;
    Bytes message;
    smb::NegotiateResult::Kind want;
    std::string server;
  } cases[] = {
      {"accepted", message_of(response(smb::kComNegotiate, 0, negotiate_body("QUILOTEST", "QUILOSMB"))),
       smb::NegotiateResult::kOk, "QUILOSMB"},
      {"15 characters", message_of(response(smb::kComNegotiate, 0, negotiate_body("D", "ABCDEFGHIJKLMNO"))),
       smb::NegotiateResult::kOk, "ABCDEFGHIJKLMNO"},
      {"16 characters", message_of(response(smb::kComNegotiate, 0, negotiate_body("D", "ABCDEFGHIJKLMNOP"))),
       smb::NegotiateResult::kServerName, ""},
      {"server name without its NUL", no_nul, smb::NegotiateResult::kServerName, ""},
      {"status", message_of(response(smb::kComNegotiate, smb::kStatusInvalidSmb, hex("00 0000"))),
       smb::NegotiateResult::kStatus, ""},
      {"shorter than its words", cut, smb::NegotiateResult::kSize, ""},
      {"other dialect", message_of(response(smb::kComNegotiate, 0, negotiate_body("D", "S", 2))),
       smb::NegotiateResult::kDialect, ""},
      {"13 words", message_of(response(smb::kComNegotiate, 0, negotiate_body("D", "S", 5, 13))),
       smb::NegotiateResult::kDialect, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = smb::read_negotiate(c.message);
    EXPECT_EQ(r.kind, c.want);
    // The server name is filled only on kOk; every failing case expects it empty.
    EXPECT_EQ(r.server, c.server);
  }
}

TEST(SmbResponses, SessionSetupAndOpen) {
  // The tid 7 and uid 9 are put in the response header, so the result takes them from there and
  // not from the body.
  const auto ok = smb::read_session_setup(message_of(response(smb::kComSessionSetupAndX, 0, session_body("A:"), 7, 9)));
  EXPECT_EQ(ok.kind, smb::SessionResult::kOk);
  EXPECT_EQ(ok.tid, 7);
  EXPECT_EQ(ok.uid, 9);
  EXPECT_EQ(smb::read_session_setup(message_of(response(smb::kComSessionSetupAndX, 0, session_body("IPC")))).kind,
            smb::SessionResult::kNotDisk);
  Bytes far = session_body("A:");
  // Body byte 3 is the low byte of the AndX offset. Changing 0x29 to 0xF0 points at byte 240 of a
  // 71-byte message, and the reader reports that as not a disk share rather than reading past the
  // end.
  far[3] = 0xF0;  // the AndX offset points past the message
  EXPECT_EQ(smb::read_session_setup(message_of(response(smb::kComSessionSetupAndX, 0, far))).kind,
            smb::SessionResult::kNotDisk);
  const auto denied = smb::read_session_setup(message_of(response(smb::kComSessionSetupAndX, 0xC0000022, hex("00 0000"))));
  EXPECT_EQ(denied.kind, smb::SessionResult::kStatus);
  // A refusal keeps its NTSTATUS so that the caller can name it.
  EXPECT_EQ(denied.status, 0xC0000022u);

  EXPECT_EQ(smb::read_nt_create(message_of(response(smb::kComNtCreateAndX, 0, open_body(0x4003)))).fid, 0x4003);
  const auto refused = smb::read_nt_create(message_of(response(smb::kComNtCreateAndX, 0xC0000022, hex("00 0000"))));
  EXPECT_EQ(refused.status, 0xC0000022u);
  // A refused open yields no fid at all, not a zero fid.
  EXPECT_FALSE(refused.fid);
  // Only two words in a success answer is too short to hold a fid, so none is returned.
  EXPECT_FALSE(smb::read_nt_create(message_of(response(smb::kComNtCreateAndX, 0, hex("02 FF00 0000")))).fid);
}

TEST(SmbResponses, StatusNames) {
  const std::pair<uint32_t, const char*> names[] = {
      {0x00010002, "STATUS_INVALID_SMB"},          {0x00050002, "STATUS_SMB_BAD_TID"},
      {0x00060001, "STATUS_SMB_BAD_FID"},          {0x005B0002, "STATUS_SMB_BAD_UID"},
      {0xC0000008, "STATUS_INVALID_HANDLE"},       {0xC0000022, "STATUS_ACCESS_DENIED"},
      {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"}, {0xC000006D, "STATUS_LOGON_FAILURE"},
      {0xC00000CB, "STATUS_BAD_DEVICE_TYPE"},      {0xC00000CC, "STATUS_BAD_NETWORK_NAME"},
      {0xC00000CE, "STATUS_TOO_MANY_SESSIONS"},    {0xC00000CF, "STATUS_SHARING_PAUSED"},
      {0xC00000D0, "STATUS_REQUEST_NOT_ACCEPTED"}, {0xC0000205, "STATUS_INSUFF_SERVER_RESOURCES"},
  };
  for (const auto& [status, name] : names) {
    SCOPED_TRACE(name);
    // Each listed code must map to a name. The conversation test uses these names in its log
    // lines.
    ASSERT_NE(smb::status_name(status), nullptr);
    EXPECT_STREQ(smb::status_name(status), name);
  }
  // Zero and unlisted codes give null, which the log falls back on as a hex form such as
  // 0xC0000001.
  EXPECT_EQ(smb::status_name(0), nullptr);
  EXPECT_EQ(smb::status_name(0xC0000001), nullptr);
}

TEST(ShareDefinition, PathComparison) {
  struct Case {
    const char* path;
    const char* expected;
    bool same;
  } cases[] = {
      {"/srv/tftp", "/srv/tftp", true},        {"/SRV/Tftp", "/srv/tftp", true},
      {"/srv/tftp/", "/srv/tftp", true},       {"/srv/tftp", "/srv/tftp/", true},
      {"/srv/tftp", "/srv/tftp\\", true},
      {"/srv/tftp/WIA_WDS", "/srv/tftp\\wia_wds", true},
      {"/srv", "/srv/tftp", false},            {"/srv/tftp2", "/srv/tftp", false},
      {"", "/srv/tftp", false},
  };
  // The cases fix the comparison rules: case is ignored, a trailing slash or backslash on either
  // side is ignored, and backslash matches slash. A shorter path, a longer sibling name or an
  // empty path never match.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ~ " + c.expected);
    EXPECT_EQ(same_share_path(c.path, c.expected), c.same);
  }
}

// ---------------------------------------------------------------------------------------------
// The conversation against a scripted server

struct Reply {
  // kSend answers with the bytes. kSilent keeps reading without answering. kClose drops the
  // connection.
  enum Kind { kSend, kSilent, kClose } kind = kSend;
  Bytes bytes;
};
using Script = std::function<Reply(uint8_t command, const Bytes& request)>;

// Accepts one connection on 127.0.0.1 and answers each request by the script; every wait is
// bounded. The requests it saw are read after stop().
class ScriptedServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. If any
  // step fails, port_ stays 0 and no thread starts, which run() reports through its port check.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining here keeps the thread from outliving the script and the requests it writes.
  ~ScriptedServer() { stop(); }
  uint16_t port() const { return port_; }
  // Must be called before reading requests, since the serving thread fills it without a lock.
  void stop() {
    if (thread_.joinable()) thread_.join();
  }
  // Each message the server read, without its 4-byte session header, in arrival order.
  std::vector<Bytes> requests;

 private:
  // True only if the descriptor becomes readable within ms milliseconds. On the listener this
  // means a connection is waiting.
  static bool wait_in(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Every chunk waits at most 10 seconds. A closed peer (recv returns 0) or an error ends the read
  // with false.
  static bool read_exact(int fd, uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      if (!wait_in(fd, 10000)) return false;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Serves at most 20 requests on one connection. Every return closes the connection through
  // UniqueFd, which the client then sees as the end of the conversation.
  void serve() {
    if (!wait_in(listener_.get(), 10000)) return;
    UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    for (int i = 0; i < 20; ++i) {
      uint8_t h[4];
      if (!read_exact(c.get(), h, 4)) return;
      // The length comes from the low 24 bits of the session header; the type byte is ignored.
      Bytes m((size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3]);
      // At least 5 bytes are needed so that m[4], the command after the 4-byte signature, exists.
      if (m.size() < 5 || !read_exact(c.get(), m.data(), m.size())) return;
      requests.push_back(m);
      const Reply r = script_(m[4], m);
      if (r.kind == Reply::kClose) return;
      if (r.kind == Reply::kSilent) {
        uint8_t sink[64];
        // Stays connected but never answers, draining input until the client gives up and closes
        // or 10 seconds pass without data. The client thus meets silence, not a closed socket.
        while (wait_in(c.get(), 10000) && ::recv(c.get(), sink, sizeof sink, 0) > 0) {
        }
        return;
      }
      // MSG_NOSIGNAL avoids a SIGPIPE that would kill the test if the client has already gone.
      if (::send(c.get(), r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
  Script script_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The answers of a share that is set up right: read and execute granted, write refused.
Reply good_reply(uint8_t command, const Bytes& request) {
  switch (command) {
    case smb::kComNegotiate: return {Reply::kSend, response(command, 0, negotiate_body("QUILOTEST", "FAKESRV"))};
    case smb::kComSessionSetupAndX: return {Reply::kSend, response(command, 0, session_body("A:"))};
    case smb::kComNtCreateAndX: {
      // Offset 48 is the 32-byte header, the word count and 15 word bytes, which is where
      // build_nt_create puts the access mask. A request too short to hold it reads as 0 and is
      // granted.
      const uint32_t access = ByteReader(request).u32le_at(32 + 1 + 15).value_or(0);
      // Refusing only write access gives the verdict the share should have: the read and execute
      // opens succeed.
      if (access == smb::kAccessWrite) return {Reply::kSend, response(command, 0xC0000022, hex("00 0000"))};
      return {Reply::kSend, response(command, 0, open_body(0x4003))};
    }
    case smb::kComClose: return {Reply::kSend, response(command, 0, hex("00 0000"))};
    case smb::kComLogoffAndX: return {Reply::kSend, response(command, 0, hex("02 FF 00 0000 0000"))};
  }
  // An unexpected command ends the conversation.
  return {Reply::kClose, {}};
}

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    std::filesystem::create_directories(root_);
    conf_ = dir_ + "/smb.conf";
    // The temporary stream is flushed and closed at the end of the statement, before test_share
    // reads the file. The share path is root_, so the definition matches the root passed to the
    // test.
    std::ofstream(conf_) << "[global]\nserver min protocol = NT1\n[WIA_RIS_SHARE]\npath = " << root_ << "\n";
    // The conversation tests that need testparm skip themselves when it is absent.
    have_testparm_ = ::access("/usr/bin/testparm", X_OK) == 0;
    // Log lines from test_share go to log_ until TearDown removes the sink.
    set_process_log(&log_);
  }
  void TearDown() override {
    set_process_log(nullptr);
  }
  // Runs the share test against a scripted server: the logged lines, with the server's port
  // written as 445 so that they read as the system's texts.
  std::vector<std::string> run(const Script& script, int* rc = nullptr, std::vector<Bytes>* seen = nullptr) {
    // Each run starts with an empty log, so several runs can share one fixture.
    log_.entries.clear();
    ScriptedServer server(script);
    EXPECT_NE(server.port(), 0);
    // test_share talks to the scripted server's port instead of 445 and reads the share definition
    // from conf_.
    const int r = test_share(kShareWiaRis, ShareTestInputs{root_, "127.0.0.1", server.port(), conf_});
    // Joins before the requests are copied, so seen holds every request the server read.
    server.stop();
    if (rc) *rc = r;
    if (seen) *seen = server.requests;
    return lines(server.port());
  }
  std::vector<std::string> lines(uint16_t port) {
    std::vector<std::string> out;
    // Only the first occurrence in each line is rewritten, which is enough for the texts checked
    // here.
    const std::string from = strprintf("127.0.0.1:%u", static_cast<unsigned>(port));
    for (auto text : log_.entries) {
      if (const size_t at = text.text.find(from); at != std::string::npos)
        text.text.replace(at, from.size(), "127.0.0.1:445");
      out.push_back(text.text);
    }
    return out;
  }

  quilo::test::TempDir tmp_;
  std::string dir_, root_, conf_;
  bool have_testparm_ = false;
  LogCollector log_;
};

// The good answers, but the nth request (from 0) of one command answered by change.
Script with(uint8_t command, std::function<Reply(const Bytes& request)> change, int nth = 0) {
  // The counter sits behind a shared_ptr so that every copy of the lambda made by std::function
  // counts the same requests. With nth 1 and kComNtCreateAndX, the second open (the execute test)
  // is the one changed.
  auto count = std::make_shared<int>(0);
  return [=](uint8_t c, const Bytes& request) {
    if (c == command && (*count)++ == nth) return change(request);
    return good_reply(c, request);
  };
}

// A refusal with an empty body: zero words and zero bytes.
Reply status_reply(uint8_t command, uint32_t status) { return {Reply::kSend, response(command, status, hex("00 0000"))}; }

// Written with port 445 because lines() rewrites the scripted server's port to it.
constexpr char kPrefix[] = "BINL Err: WIA_RIS_SHARE not found; 127.0.0.1:445 ";
constexpr char kSetup[] = "BINL Err: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 ";

TEST_F(Conversation, RightShareAndTheRequestsItGets) {
  if (!have_testparm_) GTEST_SKIP() << "testparm (Debian samba-common-bin) is not installed";
  int rc = -1;
  std::vector<Bytes> seen;
  // One info line and return code 0 are the verdict for the good answers.
  EXPECT_EQ(run(good_reply, &rc, &seen), std::vector<std::string>{"BINL Inf: WIA_RIS_SHARE\t\tOK; 127.0.0.1:445"});
  EXPECT_EQ(rc, 0);
  // The server records messages without the session header, so the built requests are cut the same
  // way.
  auto message = [](const Bytes& request) { return Bytes(request.begin() + 4, request.end()); };
  // The session setup names FAKESRV, the server name from the negotiate answer. The three opens
  // count up from 8/16 to 10/18. Only the granted read and execute opens are closed, and the
  // refused write open is followed straight by the log-off.
  const std::vector<Bytes> want = {
      message(smb::build_negotiate()),
      message(smb::build_session_setup("FAKESRV", "WIA_RIS_SHARE")),
      message(smb::build_nt_create(0x0801, 100, 8, 16, smb::kAccessRead, "astamp.dat")),
      message(smb::build_close(0x0801, 100, 8, 16, 0x4003)),
      message(smb::build_nt_create(0x0801, 100, 9, 17, smb::kAccessExecute, "astamp.dat")),
      message(smb::build_close(0x0801, 100, 9, 17, 0x4003)),
      message(smb::build_nt_create(0x0801, 100, 10, 18, smb::kAccessWrite, "astamp.dat")),
      message(smb::build_logoff(100)),
  };
  EXPECT_EQ(seen, want);
}

TEST_F(Conversation, EachResponseFaultOfEachRequest) {
  if (!have_testparm_) GTEST_SKIP() << "testparm (Debian samba-common-bin) is not installed";
  const struct {
    uint8_t command;
    const char* name;
  } requests[] = {{smb::kComNegotiate, "SMB_COM_NEGOTIATE"},
                  {smb::kComSessionSetupAndX, "SMB_COM_SESSION_SETUP_ANDX"},
                  {smb::kComNtCreateAndX, "SMB_COM_NT_CREATE_ANDX"},
                  {smb::kComClose, "SMB_COM_CLOSE"},
                  {smb::kComLogoffAndX, "SMB_COM_LOGOFF_ANDX"}};
  const struct {
    const char* name;
    void (*mangle)(Bytes&);
  } faults[] = {
      {"wrong packet size", [](Bytes& r) { r.resize(4 + 32); r[1] = r[2] = 0; r[3] = 32; }},
      {"wrong protocol", [](Bytes& r) { r[4] = 0xFE; }},
      {"wrong command", [](Bytes& r) { r[8] = 0x2E; }},
  };
  for (const auto& rq : requests) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(rq.name) + " " + f.name);
      const uint8_t cmd = rq.command;
      auto mangle = f.mangle;
      int rc = 0;
      // with() changes only the first request of the command. For SMB_COM_NT_CREATE_ANDX that is
      // the read open, which is why the read verdict follows.
      const auto lines = run(with(cmd, [cmd, mangle](const Bytes&) {
                               Reply r = good_reply(cmd, {});
                               mangle(r.bytes);
                               return r;
                             }),
                             &rc);
      EXPECT_EQ(rc, -1);
      std::vector<std::string> want = {std::string(kPrefix) + rq.name + " answers " + f.name};
      // A read test whose open failed says so as well.
      if (cmd == smb::kComNtCreateAndX)
        want.push_back("BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does not have \"read\" rigths");
      EXPECT_EQ(lines, want);
    }
  }
}

TEST_F(Conversation, Verdicts) {
  if (!have_testparm_) GTEST_SKIP() << "testparm (Debian samba-common-bin) is not installed";
  // Builds a change that sends the same bytes whatever the request.
  auto send = [](Bytes b) { return [b](const Bytes&) { return Reply{Reply::kSend, b}; }; };
  const struct Case {
    const char* name;
    Script script;
    std::string line;
  } cases[] = {
      {"negotiate refused, known status",
       with(smb::kComNegotiate, [](const Bytes&) { return status_reply(smb::kComNegotiate, smb::kStatusInvalidSmb); }),
       std::string(kSetup) + "SMB_COM_NEGOTIATE NTSTATUS=STATUS_INVALID_SMB"},
      {"negotiate refused, other status",
       with(smb::kComNegotiate, [](const Bytes&) { return status_reply(smb::kComNegotiate, 0xC0000001); }),
       std::string(kSetup) + "SMB_COM_NEGOTIATE NTSTATUS=0xC0000001"},
      {"negotiate cut inside its words",
       with(smb::kComNegotiate, send(response(smb::kComNegotiate, 0, hex("11 0500 03")))),
       std::string(kPrefix) + "SMB_COM_NEGOTIATE answers wrong packet size"},
      {"older dialect chosen",
       with(smb::kComNegotiate, send(response(smb::kComNegotiate, 0, negotiate_body("D", "S", 4)))),
       std::string(kPrefix) + "SMB does not support \"NT LM 0.12\" dialect"},
      {"server name of 16 characters",
       with(smb::kComNegotiate, send(response(smb::kComNegotiate, 0, negotiate_body("D", "ABCDEFGHIJKLMNOP")))),
       std::string(kPrefix) + "SMB_COM_NEGOTIATE answers invalid COMPUTERNAME"},
      {"anonymous session refused",
       with(smb::kComSessionSetupAndX,
            [](const Bytes&) { return status_reply(smb::kComSessionSetupAndX, 0xC000006D); }),
       std::string(kSetup) + "SMB_COM_SESSION_SETUP_ANDX NTSTATUS=STATUS_LOGON_FAILURE"},
      {"session refused, other status",
       with(smb::kComSessionSetupAndX,
            [](const Bytes&) { return status_reply(smb::kComSessionSetupAndX, 0xC0000001); }),
       std::string(kSetup) + "SMB_COM_SESSION_SETUP_ANDX NTSTATUS=0xC0000001"},
      {"not a disk share",
       with(smb::kComSessionSetupAndX, send(response(smb::kComSessionSetupAndX, 0, session_body("IPC")))),
       std::string(kSetup) + "SMB service is not a Disk Share"},
      {"read refused",
       with(smb::kComNtCreateAndX, [](const Bytes&) { return status_reply(smb::kComNtCreateAndX, 0xC0000022); }),
       "BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does not have \"read\" rigths"},
      {"execute refused",
       with(smb::kComNtCreateAndX, [](const Bytes&) { return status_reply(smb::kComNtCreateAndX, 0xC0000022); }, 1),
       "BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does not have \"execute\" rigths"},
      {"write granted",
       with(smb::kComNtCreateAndX, send(response(smb::kComNtCreateAndX, 0, open_body(7))), 2),
       "BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does have \"write\" rigths"},
      {"close refused, known status",
       with(smb::kComClose, [](const Bytes&) { return status_reply(smb::kComClose, 0xC0000008); }),
       "BINL Err: WIA_RIS_SHARE ; 127.0.0.1:445 SMB_COM_CLOSE astamp.dat NTSTATUS=STATUS_INVALID_HANDLE"},
      {"close refused, other status",
       with(smb::kComClose, [](const Bytes&) { return status_reply(smb::kComClose, 0xC0000001); }),
       "BINL Err: WIA_RIS_SHARE ; 127.0.0.1:445 SMB_COM_CLOSE astamp.dat NTSTATUS=0xC0000001"},
      {"log-off refused",
       with(smb::kComLogoffAndX, [](const Bytes&) { return status_reply(smb::kComLogoffAndX, 0x005B0002); }),
       "BINL Err: WIA_RIS_SHARE ; 127.0.0.1:445 SMB_COM_LOGOFF_ANDX NTSTATUS=STATUS_SMB_BAD_UID"},
      {"connection closed", with(smb::kComSessionSetupAndX, [](const Bytes&) { return Reply{Reply::kClose, {}}; }),
       std::string(kPrefix) + "SMB is not responding"},
      {"length 0", with(smb::kComNegotiate, send(hex("00000000"))), std::string(kPrefix) + "SMB is not responding"},
      {"length over the buffer", with(smb::kComNtCreateAndX, send(hex("00001401"))),
       std::string(kPrefix) + "SMB is not responding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    std::vector<Bytes> seen;
    const auto lines = run(c.script, &rc, &seen);
    EXPECT_EQ(rc, -1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.line);
    // Only the oversized length hits the read open, whose failure adds the read test's own line.
    if (std::string(c.name) == "length over the buffer")
      EXPECT_EQ(lines.size(), 2u);  // and the read test's verdict
    else
      EXPECT_EQ(lines.size(), 1u);
  }
}

TEST_F(Conversation, SilentServerAndNoServerAreBounded) {
  const auto start = std::chrono::steady_clock::now();
  // The server stays silent from the first request, so the client must give up on its own. The
  // 15-second limit bounds its wait together with the server's drain loop, which ends once the
  // client closes.
  EXPECT_EQ(run([](uint8_t, const Bytes&) { return Reply{Reply::kSilent, {}}; }),
            std::vector<std::string>{std::string(kPrefix) + "SMB is not responding"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // A port nobody listens on: the connect message with the socket error, nothing else.
  uint16_t port = 0;
  {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
  }
  log_.entries.clear();
  // No testparm check here: the connection fails before any share definition matters.
  EXPECT_EQ(test_share(kShareWiaRis, ShareTestInputs{root_, "127.0.0.1", port, conf_}), -1);
  EXPECT_EQ(lines(port), std::vector<std::string>{
                             "BINL Err: WIA_RIS_SHARE not found; Couldn't connect 127.0.0.1:445 Error=0x0000006F"});
}

TEST_F(Conversation, ShareIndexOutsideTheTableFails) {
  // Indexes 3 and -1 fall outside the share table. Both fail before anything is logged, so only
  // the root is given.
  EXPECT_EQ(test_share(3, ShareTestInputs{root_}), -1);
  EXPECT_EQ(test_share(-1, ShareTestInputs{root_}), -1);
  EXPECT_TRUE(log_.entries.empty());
}

}  // namespace
}  // namespace quilo::binl
