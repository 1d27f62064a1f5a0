// CFtpServer on 127.0.0.1 driven through raw sockets: login and PASS counting, the command
// buffer, data connections (passive from the right peer only, active only back to the peer),
// restart offsets, one transfer per session, SITE CHMOD in the listing, account removal and
// a stop in the middle of a transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "platform/attribute_stream.h"
#include "platform/unique_fd.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

UniqueFd connect_to(uint16_t port, const char* from = nullptr) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(from);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return UniqueFd();
  return s;
}

// Reads until the peer closes (at most 10 s).
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  // The 10 s deadline is checked only between 200 ms poll slices, so a silent peer ends the loop
  // about 10 s later, with whatever arrived so far returned.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A recv of 0 (orderly close) or of -1 (error) both end the read; the bytes already collected
    // are returned either way.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A control connection.
class Control {
 public:
  // Connects in the constructor; ok() is the only sign that this failed, and every other call on a
  // failed Control works on an invalid descriptor.
  explicit Control(uint16_t port) : s_(connect_to(port)) {}
  bool ok() const { return s_.valid(); }
  int fd() const { return s_.get(); }

  // One whole reply (multi-line replies included), without the final CRLF; "" when the
  // connection closed or nothing came within 10 s.
  std::string Reply() {
    std::string reply;
    for (;;) {
      std::string line = Line();
      // Line() returns "" on timeout or close, so an empty line from the server also ends the
      // reply early, with the lines gathered so far.
      if (line.empty()) return reply;
      if (!reply.empty()) reply += "\r\n";
      reply += line;
      // A reply ends at a line whose fourth character is a space and whose three-digit code is the
      // first line's code (reply's first three characters). For FEAT, "211-Features:" and " CLNT"
      // go on, and "211 End" ends it. A single line like "200 x" ends at once because reply then
      // equals that line.
      if (line.size() >= 4 && line[3] == ' ' && (reply.size() == line.size() || reply.compare(0, 3, line, 0, 3) == 0))
        return reply;
    }
  }
  // MSG_NOSIGNAL makes a send to a socket the server has closed fail with an error instead of
  // raising SIGPIPE in the test process; the result is ignored.
  void Send(const std::string& text) { ::send(s_.get(), text.data(), text.size(), MSG_NOSIGNAL); }
  std::string Cmd(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }
  // Waits up to 5 s for the socket to become readable, then peeks one byte. Only a recv of 0 (the
  // server closed) counts as closed. Pending data, a timeout or an error give false. Bytes already
  // held in buf_ are not looked at.
  bool Closed() {
    pollfd p{s_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(s_.get(), &c, 1, MSG_PEEK) == 0;
  }
  // PASV: the port.
  uint16_t Pasv() {
    // Only the two port numbers of the 227 reply are used. For "(127,0,0,1,156,64)" the port is
    // 156 * 256 + 64 = 40000. Any other reply gives 0.
    std::string r = Cmd("PASV");
    unsigned a, b, c, d, p1, p2;
    if (sscanf(r.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6)
      return 0;
    return uint16_t(p1 * 256 + p2);
  }

 private:
  // Splits the stream at CRLF. buf_ keeps the bytes after the returned line, so several replies
  // that arrive in one recv are handed out one per call. Each call has its own 10 s deadline.
  std::string Line() {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      if (Clock::now() > end) return std::string();
      pollfd p{s_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::recv(s_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return std::string();
      buf_.append(tmp, size_t(n));
    }
  }
  UniqueFd s_;
  std::string buf_;
};

// Each test gets a fresh temporary tree: pub is the anonymous root, priv is bob's root with a
// subdirectory, both hold a 1000-byte file, and outside.txt sits above both roots so attempts to
// escape them can be checked.
class FtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    pub_ = base_ + "/pub";
    priv_ = base_ + "/priv";
    fs::create_directories(pub_);
    fs::create_directories(priv_ + "/dir");
    std::string thousand;
    // The content cycles through the alphabet. Only its length (1000) is checked later, through
    // SIZE and the byte counts of transfers and restarts.
    for (int i = 0; i < 1000; ++i) thousand += char('a' + i % 26);
    std::ofstream(pub_ + "/file1000.bin") << thousand;
    std::ofstream(priv_ + "/file1000.bin") << thousand;
    std::ofstream(base_ + "/outside.txt") << "outside";
    server_ = std::make_unique<CFtpServer>();
    // Both callbacks append under events_lock_ because SawEvent and AllEvents read the list while
    // the server is still running.
    server_->on_client_event = [this](int code, const ftp::ClientInfo&, const std::string& text) {
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back(std::to_string(code) + " " + text);
    };
    server_->on_account_event = [this](int code, const std::string& name, const std::string& text) {
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back("account " + std::to_string(code) + " " + name + " " + text);
    };
    ASSERT_TRUE(server_->CreateAccount("anonymous", "", pub_, ftp::kAnonymousRights));
    ASSERT_TRUE(server_->CreateAccount("bob", "hunter2", priv_, ftp::kAllRights));
    // The passive-mode test expects ports in [40000, 42000), so the second argument is the number
    // of ports in the range.
    server_->SetDataPortRange(40000, 2000);
    // Port 0 lets the system choose the listening port, which port() then reports. A return value
    // of 1 is what this fixture treats as success.
    ASSERT_EQ(server_->StartListening(htonl(INADDR_LOOPBACK), 0), 1);
    port_ = server_->port();
  }
  // The server is destroyed here, before the members, so no session is still touching the
  // temporary tree when tmp_ deletes it.
  void TearDown() override { server_.reset(); }
  bool SawEvent(const std::string& e) {
    std::lock_guard<std::mutex> g(events_lock_);
    for (const auto& x : events_)
      if (x == e) return true;
    return false;
  }
  std::string AllEvents() {
    std::lock_guard<std::mutex> g(events_lock_);
    std::string out;
    for (const auto& x : events_) out += x + "\n";
    return out;
  }
  // PASS is sent only when USER asks for it with 331. EXPECT is used instead of ASSERT because
  // ASSERT can only be used in functions returning void. On a mismatch the test goes on with a
  // session that may not be logged in.
  std::unique_ptr<Control> Login(const char* user = "bob", const char* pass = "hunter2") {
    auto c = std::make_unique<Control>(port_);
    EXPECT_EQ(c->Reply(), "220 Browser Ftp Server.");
    std::string r = c->Cmd(std::string("USER ") + user);
    if (r.rfind("331", 0) == 0) r = c->Cmd(std::string("PASS ") + pass);
    EXPECT_EQ(r, "230 User Logged In.");
    return c;
  }

  test::TempDir tmp_;  // removed after the server has stopped
  std::string base_, pub_, priv_;
  std::unique_ptr<CFtpServer> server_;
  uint16_t port_ = 0;
  std::mutex events_lock_;
  std::vector<std::string> events_;
};

TEST_F(FtpServerTest, LoginRulesAndThreeWrongPasswordsClose) {
  Control c(port_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Reply(), "220 Browser Ftp Server.");
  EXPECT_EQ(c.Cmd("PWD"), "530 Please login with USER and PASS.");
  EXPECT_EQ(c.Cmd("FOO"), "500 Command not understood.");
  EXPECT_EQ(c.Cmd("USER"), "501 Invalid number of arguments.");
  EXPECT_EQ(c.Cmd("USER nobody"), "430 Invalid username or password.");
  EXPECT_EQ(c.Cmd("USER Bob"), "430 Invalid username or password.");
  EXPECT_EQ(c.Cmd("USER bob"), "331 Password required for this user.");
  EXPECT_EQ(c.Cmd("PASS wrong"), "530 Login or password incorrect!");
  EXPECT_EQ(c.Cmd("PASS Hunter2"), "530 Login or password incorrect!");
  // No reply is awaited: after the third wrong password the server is expected to close the
  // connection, which Closed() then sees.
  c.Send("PASS again\r\n");
  EXPECT_TRUE(c.Closed());
  // The test expects an event with code 13 and empty text, and expects no recorded event to
  // contain the real password.
  EXPECT_TRUE(SawEvent("13 "));
  EXPECT_FALSE(AllEvents().find("hunter2") != std::string::npos) << AllEvents();

  auto anon = Login("anonymous");
  EXPECT_EQ(anon->Cmd("PASS whatever"), "230 User Logged In.");
  EXPECT_EQ(anon->Cmd("PWD"), "257 \"/\" is current directory.");
  EXPECT_EQ(anon->Cmd("SYST"), "215 UNIX Type: L8");
  EXPECT_EQ(anon->Cmd("FEAT"), "211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End");
  EXPECT_EQ(anon->Cmd("STOR x"), "550 Permission denied.");
  EXPECT_EQ(anon->Cmd("DELE file1000.bin"), "550 Permission denied.");
  EXPECT_EQ(anon->Cmd("MKD d"), "550 Permission denied.");
  EXPECT_EQ(anon->Cmd("SITE CHMOD 777 file1000.bin"), "550 SITE CHMOD Permission denied.");
  EXPECT_EQ(anon->Cmd("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(anon->Closed());
}

TEST_F(FtpServerTest, CommandBufferRefusesLongLinesOnceAndKeepsFraming) {
  auto c = Login();
  // 291 characters fit the buffer with their line end: an ordinary (unknown) command.
  EXPECT_EQ(c->Cmd("X" + std::string(290, 'y')), "500 Command not understood.");
  // 300 characters: refused once; the next command works.
  c->Send("NOOP " + std::string(295, 'z') + "\r\nSYST\r\n");
  EXPECT_EQ(c->Reply(), "500 Command line is too long !");
  EXPECT_EQ(c->Reply(), "215 UNIX Type: L8");
  // A long line in pieces, then commands that arrive together.
  c->Send(std::string(200, 'a'));
  c->Send(std::string(200, 'b'));
  const char tail[] = "\nNOOP\r\nPWD\n\0TYPE I\r";
  c->Send(std::string(tail, sizeof tail - 1));
  EXPECT_EQ(c->Reply(), "500 Command line is too long !");
  EXPECT_EQ(c->Reply(), "200 NOOP Command Successful.");
  EXPECT_EQ(c->Reply(), "257 \"/\" is current directory.");
  EXPECT_EQ(c->Reply(), "200 Binary transfer mode active.");
}

TEST_F(FtpServerTest, PathsStayInsideTheRoot) {
  auto c = Login();
  // Climbing above the root is clamped, not refused: PWD still shows "/".
  EXPECT_EQ(c->Cmd("CWD ../.."), "250 CWD command successful.");
  EXPECT_EQ(c->Cmd("PWD"), "257 \"/\" is current directory.");
  EXPECT_EQ(c->Cmd("SIZE ../outside.txt"), "550 No such file.");
  // An upper-case name finds the lower-case file, so name lookups in these tests ignore case.
  EXPECT_EQ(c->Cmd("SIZE /FILE1000.BIN"), "213 1000");
  EXPECT_EQ(c->Cmd("CWD DIR"), "250 CWD command successful.");
  // The current directory is the path as the client wrote it.
  EXPECT_EQ(c->Cmd("PWD"), "257 \"/DIR\" is current directory.");
  // From /DIR, three levels of ".." are clamped at the root, so the path resolves to
  // /file1000.bin.
  EXPECT_EQ(c->Cmd("SIZE ../../../file1000.bin"), "213 1000");
  EXPECT_EQ(c->Cmd("CDUP"), "250 CDUP command successful.");
  EXPECT_EQ(c->Cmd("RETR ../outside.txt"), "550 File not found.");
  fs::create_directory_symlink(base_, priv_ + "/up");
  EXPECT_EQ(c->Cmd("CWD up"), "550 No such file or directory.");
  EXPECT_EQ(c->Cmd("RETR up/outside.txt"), "550 File not found.");
  EXPECT_EQ(c->Cmd("STOR up/new.txt"), "550 Can't store file.");
  EXPECT_EQ(c->Cmd("MKD up/d"), "550 File Already Exists.");
  EXPECT_FALSE(fs::exists(base_ + "/new.txt"));
}

TEST_F(FtpServerTest, ActiveTargetsAreCheckedAndPassiveTakesOnlyThePeer) {
  auto c = Login();
  EXPECT_EQ(c->Cmd("PORT 127,0,0,2,156,64"), "501 Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("PORT 127,0,0,1,0,21"), "501 Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("EPRT |1|10.1.1.1|40000|"), "501 Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("PORT 1,2,3"), "501 Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("RETR file1000.bin"), "503 Bad sequence of commands.");

  // Active back to the peer works.
  UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
  // The listener binds to loopback port 0 and getsockname reads the chosen port. The backlog of 1
  // holds the server's connection until accept runs after the 150 reply.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);
  socklen_t len = sizeof a;
  getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const unsigned p = ntohs(a.sin_port);
  EXPECT_EQ(c->Cmd("EPRT |1|127.0.0.1|" + std::to_string(p) + "|"), "200 EPRT command successful.");
  c->Send("RETR file1000.bin\r\n");
  EXPECT_EQ(c->Reply(), "150 Opening data channel.");
  UniqueFd d(::accept(l.get(), nullptr, nullptr));
  EXPECT_EQ(read_all(d.get()).size(), 1000u);
  EXPECT_EQ(c->Reply(), "226 Transfer complete.");

  // Passive: a connection from another address is closed, the peer's is served.
  const uint16_t dp = c->Pasv();
  // The passive port must come from the range set in SetUp.
  ASSERT_GE(dp, 40000);
  ASSERT_LT(dp, 42000);
  UniqueFd stranger = connect_to(dp, "127.0.0.2");
  ASSERT_TRUE(stranger.valid());
  // The stranger is already connected before RETR. Its read must get nothing but a close, while
  // the peer's later connection gets the file from offset 100: 1000 - 100 = 900 bytes.
  c->Send("REST 100\r\n");
  EXPECT_EQ(c->Reply(), "350 REST command successful.");
  c->Send("RETR file1000.bin\r\n");
  EXPECT_EQ(read_all(stranger.get()), "");
  UniqueFd mine = connect_to(dp);
  EXPECT_EQ(c->Reply(), "150 Connection accepted.");
  EXPECT_EQ(read_all(mine.get()).size(), 900u);
  EXPECT_EQ(c->Reply(), "226 Transfer complete.");
}

TEST_F(FtpServerTest, OneTransferPerSessionAndAbort) {
  {
    // The block closes the stream, so all 64 MiB are on disk before the server reads it. A file
    // this large cannot fit in socket buffers while the client reads nothing.
    std::ofstream big(priv_ + "/big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  auto c = Login();
  const uint16_t dp = c->Pasv();
  UniqueFd data = connect_to(dp);
  EXPECT_EQ(c->Cmd("RETR big.bin"), "150 Connection accepted.");
  // The client reads nothing: the download stays running.
  EXPECT_EQ(c->Cmd("LIST"), "425 You're already connected.");
  EXPECT_EQ(c->Cmd("PASV"), "425 You're already connected.");
  EXPECT_EQ(c->Cmd("REST 5"), "501 Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("ABOR"), "426 Previous command has been finished abnormally.");
  EXPECT_EQ(c->Reply(), "226 ABOR command successful.");
  // After ABOR no transfer may still be counted, and the same session must be able to open a new
  // data connection.
  EXPECT_EQ(server_->running_transfers(), 0);
  // The session goes on.
  const uint16_t dp2 = c->Pasv();
  UniqueFd data2 = connect_to(dp2);
  EXPECT_EQ(c->Cmd("NLST"), "150 Connection accepted.");
  EXPECT_EQ(read_all(data2.get()), "big.bin\r\ndir\r\nfile1000.bin\r\n");
  EXPECT_EQ(c->Reply(), "226 Transfer complete.");
}

TEST_F(FtpServerTest, PassiveRangeOfOneBusyPort) {
  // The socket is bound but never listens, so it holds the port and makes the one-port range
  // unusable. After busy.reset() the port is free, and PASV must hand out exactly that port.
  UniqueFd busy(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(busy.get(), reinterpret_cast<sockaddr*>(&a), &len);
  server_->SetDataPortRange(ntohs(a.sin_port), 1);
  auto c = Login();
  EXPECT_EQ(c->Cmd("PASV"), "451 Internal error - No more data port available.");
  busy.reset();
  EXPECT_EQ(c->Pasv(), ntohs(a.sin_port));
}

TEST_F(FtpServerTest, FileCommandsAndChmodInTheListing) {
  auto c = Login();
  EXPECT_EQ(c->Cmd("MKD new"), "250 MKD command successful.");
  // "NEW" collides with "new" because names ignore case. The second RNTO fails because the earlier
  // RNTO used up the name given by RNFR.
  EXPECT_EQ(c->Cmd("MKD NEW"), "550 File Already Exists.");
  EXPECT_EQ(c->Cmd("RNFR file1000.bin"), "350 File or directory exists, ready for destination name.");
  EXPECT_EQ(c->Cmd("RNTO new/moved.bin"), "250 Rename successful.");
  EXPECT_EQ(c->Cmd("RNTO again.bin"), "550 Rename failure.");
  EXPECT_EQ(c->Cmd("SIZE new/moved.bin"), "213 1000");
  // RMD fails while the directory still holds moved.bin, and works once DELE has emptied it.
  EXPECT_EQ(c->Cmd("RMD new"), "450 Internal error deleting the directory.");
  EXPECT_EQ(c->Cmd("DELE new/moved.bin"), "250 DELE command successful.");
  EXPECT_EQ(c->Cmd("DELE new/moved.bin"), "550 No such file.");
  EXPECT_EQ(c->Cmd("RMD new"), "250 Directory deleted successfully.");
  EXPECT_EQ(c->Cmd("RMD new"), "550 Directory not found.");
  EXPECT_EQ(c->Cmd("MODE Z"), "502 MODE Z non-implemented.");
  EXPECT_EQ(c->Cmd("MODE B"), "504 \"B\": Unsupported transfer MODE.");
  EXPECT_EQ(c->Cmd("STRU R"), "504 STRU failled. Parametre not implemented");
  EXPECT_EQ(c->Cmd("SITE HELP"), "501 SITE Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("SITE CHMOD 75555 dir"), "501 SITE CHMOD Syntax error in arguments.");
  EXPECT_EQ(c->Cmd("SITE CHMOD 755 nothing"), "501 SITE CHMOD Syntax error in arguments.");
  // Writing mode 0 both checks that the filesystem supports the attribute and clears it before
  // SITE CHMOD. Without support, the rest of the test is skipped.
  if (!write_attribute_stream(priv_ + "/dir", 0)) GTEST_SKIP() << "no user extended attributes here";
  std::ofstream(priv_ + "/plain.txt") << "12345";
  // The command and the file name are matched without regard to case, and the mode is stored in
  // the attribute as octal 04755.
  EXPECT_EQ(c->Cmd("site chmod 4755 dir"), "200 SITE CHMOD Successful.");
  EXPECT_EQ(read_attribute_stream(priv_ + "/dir"), 04755);
  EXPECT_EQ(c->Cmd("SITE CHMOD 640 PLAIN.TXT"), "200 SITE CHMOD Successful.");
  std::string r = c->Cmd("STAT dir/..");
  // STAT dir/.. lists bob's root. The set-uid bit in 4755 makes the owner's execute column "s", so
  // the listing shows drwsr-xr-x, and 640 on the 5-byte file shows -rw-r-----.
  EXPECT_NE(r.find("213-Status follows:\r\ndrwsr-xr-x 1 user group              0 "), std::string::npos) << r;
  EXPECT_NE(r.find(" dir\r\n-rw-r----- 1 user group              5 "), std::string::npos) << r;
  // "213 End of status" is exactly 17 characters, so this checks the reply's last line.
  EXPECT_EQ(r.substr(r.size() - 17), "213 End of status");
}

TEST_F(FtpServerTest, UploadsAppendAndRestart) {
  auto c = Login();
  // Each upload opens a passive connection, sends the command, waits for 150 and then writes the
  // bytes. Closing the data socket marks the end of the upload, after which 226 is expected.
  // STOU's 150 reply reports the generated name, which starts with "file.".
  auto put = [&](const std::string& cmd, const std::string& bytes) {
    const uint16_t dp = c->Pasv();
    UniqueFd d = connect_to(dp);
    c->Send(cmd + "\r\n");
    const std::string r = c->Reply();
    if (cmd == "STOU")
      EXPECT_EQ(r.rfind("150 FILE: file.", 0), 0u) << r;
    else
      EXPECT_EQ(r, "150 Connection accepted.");
    ::send(d.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    d.reset();
    EXPECT_EQ(c->Reply(), "226 Transfer complete.");
  };
  put("STOR up.txt", "hello");
  put("APPE up.txt", " world");
  // REST 6 makes the next STOR write at byte 6 of "hello world", so "WORLD" replaces "world" and
  // gives "hello WORLD".
  EXPECT_EQ(c->Cmd("REST 6"), "350 REST command successful.");
  put("STOR up.txt", "WORLD");
  std::ifstream f(priv_ + "/up.txt");
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "hello WORLD");
  put("STOU", "unique");
  size_t uniques = 0;
  // Counts names starting with "file." apart from file1000.bin. Exactly one should be the file
  // that STOU created.
  for (const auto& e : fs::directory_iterator(priv_))
    if (e.path().filename().string().rfind("file.", 0) == 0 && e.path().filename() != "file1000.bin") ++uniques;
  EXPECT_EQ(uniques, 1u);
}

TEST_F(FtpServerTest, RemovingAnAccountCutsItsSessionsOff) {
  auto bob = Login();
  Control waiting(port_);
  EXPECT_EQ(waiting.Reply(), "220 Browser Ftp Server.");
  EXPECT_EQ(waiting.Cmd("USER bob"), "331 Password required for this user.");
  // Removing bob must close his logged-in session, and the session still waiting after USER must
  // then fail at PASS. The events must show the removal with the password masked.
  EXPECT_TRUE(server_->RemoveAccount("bob"));
  EXPECT_TRUE(bob->Closed());
  EXPECT_EQ(waiting.Cmd("PASS hunter2"), "530 Login or password incorrect!");
  EXPECT_TRUE(SawEvent("account 1 bob "));
  EXPECT_TRUE(SawEvent("account 0 bob ****")) << AllEvents();
}

TEST_F(FtpServerTest, StopDuringATransferEndsEveryThread) {
  {
    std::ofstream big(priv_ + "/big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  auto c = Login();
  const uint16_t dp = c->Pasv();
  UniqueFd data = connect_to(dp);
  EXPECT_EQ(c->Cmd("RETR big.bin"), "150 Connection accepted.");
  // A second session waits in the middle of opening a data connection.
  auto other = Login();
  other->Pasv();
  other->Send("LIST\r\n");
  // At this point the test expects exactly one running transfer: the blocked download.
  ASSERT_EQ(server_->running_transfers(), 1);
  const auto start = Clock::now();
  // StopListening must return within 3 s even though one transfer is blocked on a full socket and
  // another waits for a data connection. Afterwards no transfer and no client may remain, and the
  // control connection must be closed.
  server_->StopListening();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server_->running_transfers(), 0);
  EXPECT_EQ(server_->client_count(), 0u);
  EXPECT_TRUE(c->Closed());
  // The data socket must end before the full 64 MiB arrive, showing that the download was cut
  // short and did not finish.
  EXPECT_LT(read_all(data.get()).size(), size_t(64) << 20);
}

}  // namespace
}  // namespace quilo
