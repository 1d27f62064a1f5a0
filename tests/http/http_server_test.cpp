// The HTTP server on its threads over real loopback sockets: one answer per connection, split
// requests, bodies as long as their headers say, bad input, keep-alive and bind failures. The
// server machinery itself (idle timeout, spare threads, Shutdown) is tested in tests/net.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns a blocking loopback socket that the caller must close; if the connect fails, the
// descriptor is closed here and -1 comes back instead.
int connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// send may accept only part of the buffer, so the loop resends the rest from off. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
// process. On any error the function returns without saying how much went out.
void send_text(int s, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads until the peer closes (or resets, or timeout_ms passes). eof tells which.
std::string read_all(int s, int timeout_ms, bool* eof = nullptr) {
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (eof) *eof = false;
  for (;;) {
    // The time left is worked out again on every pass, so one deadline bounds the whole read, not
    // each poll: with 200 ms allowed and 150 ms already spent, poll waits at most 50 ms.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return out;
    pollfd p{s, POLLIN, 0};
    // On a timeout the bytes gathered so far are returned with eof still false; that is how a 200
    // ms read returning "" shows that no answer came.
    if (poll(&p, 1, left) <= 0) return out;
    char buf[65536];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    // recv gives 0 for an orderly close and a negative value for a reset; both count as the end of
    // the stream here.
    if (n <= 0) {
      if (eof) *eof = true;
      return out;
    }
    out.append(buf, size_t(n));
  }
}

// Each test gets a fresh temporary root holding a 1000-byte file of 'z' and an empty file. Events
// arrive on server threads, so both lists are guarded by mu_.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_FALSE(root_.empty());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any server reads it.
    std::ofstream(root_ + "/file1000.bin", std::ios::binary) << std::string(1000, 'z');
    std::ofstream(root_ + "/empty.txt", std::ios::binary);
  }
  // The server is stopped here, before the fixture's directory and event lists go away, so its
  // callbacks never touch them afterwards.
  void TearDown() override { server_.reset(); }
  // Starts a server on a port the system picks; events are recorded instead of logged.
  CHTTPServer& start(uint32_t idle_ms, uint32_t bind = htonl(INADDR_LOOPBACK), uint16_t port = 0) {
    server_ = std::make_unique<CHTTPServer>();
    record(*server_);
    // With port 0 the system picks a free port; tests read it back through port(). This
    // expectation takes 1 as success.
    EXPECT_EQ(server_->Start(bind, root_, "index.htm", port, idle_ms), 1);
    return *server_;
  }
  void record(CHTTPServer& s) {
    s.server_event = [this](int code, const MessageBlock&) {
      std::lock_guard<std::mutex> g(mu_);
      server_events_.push_back(code);
    };
    s.client_event = [this](int code, const ClientContext*, const MessageBlock& m) {
      std::lock_guard<std::mutex> g(mu_);
      // The error text is kept with each code, but client_codes hands back only the codes.
      client_events_.push_back({code, m.system_error});
    };
  }
  // The condition is checked once more after the deadline, so one that turns true during the last
  // sleep still counts.
  bool wait_for(const std::function<bool()>& cond, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
  // Copies the codes under the lock, so the test compares a snapshot while server threads may
  // still append.
  std::vector<int> client_codes() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (auto& e : client_events_) out.push_back(e.first);
    return out;
  }

  test::TempDir dir_;
  std::string root_;
  std::unique_ptr<CHTTPServer> server_;
  std::mutex mu_;
  std::vector<int> server_events_;
  std::vector<std::pair<int, std::string>> client_events_;
};

TEST_F(HttpServerTest, SplitRequestIsAnsweredOnceCompleteThenClosed) {
  CHTTPServer& s = start(5000);
  int c = connect_to(s.port());
  ASSERT_GE(c, 0);
  // The 50 ms pause between the request line and the header makes the two parts arrive in separate
  // reads.
  send_text(c, "GET /file1000.bin HTTP/1.0\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_text(c, "User-Agent: test\r\n");
  EXPECT_EQ(read_all(c, 200), "") << "no answer before the empty line";
  send_text(c, "\r\n");
  bool eof = false;
  std::string reply = read_all(c, 5000, &eof);
  close(c);
  EXPECT_TRUE(eof) << "the server ends the connection after one response";
  ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  // Everything after the blank line must be exactly the file, so no extra bytes follow the body.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::string(1000, 'z'));
  // The client thread leaves after the connection ends, which happens a little later, so this is
  // polled.
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 2000));
  EXPECT_EQ(client_codes(), std::vector<int>{kHttpOk});
  EXPECT_EQ(s.client_addresses(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(s.accepted_connections(), 1u);
}

TEST_F(HttpServerTest, BodyLengthMatchesTheHeaderForRangesAndEmptyFiles) {
  CHTTPServer& s = start(5000);
  struct Case {
    const char* name;
    std::string request;
    size_t body;
  };
  const Case cases[] = {
      {"range from 0", "GET /file1000.bin HTTP/1.1\r\nRange: bytes=0-499\r\n\r\n", 500},
      {"range inside", "GET /file1000.bin HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n", 10},
      {"open range", "GET /file1000.bin HTTP/1.1\r\nRange: bytes=900-\r\n\r\n", 100},
      {"empty file", "GET /empty.txt HTTP/1.0\r\n\r\n", 0},
      {"head", "HEAD /file1000.bin HTTP/1.0\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(s.port());
    send_text(fd, c.request);
    bool eof = false;
    std::string reply = read_all(fd, 5000, &eof);
    close(fd);
    EXPECT_TRUE(eof);
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The body is what follows the four bytes of the blank line. For bytes=900- on the 1000-byte
    // file that is 1000 - 900 = 100; HEAD gives headers with no body.
    EXPECT_EQ(reply.size() - end - 4, c.body);
  }
}

TEST_F(HttpServerTest, BadInputIsClosedWithoutAnswerAndTheServerGoesOn) {
  CHTTPServer& s = start(5000);
  struct Case {
    const char* name;
    std::string data;
  };
  // The binary case passes its length explicitly so the zero bytes inside it are kept.
  const Case cases[] = {
      {"over the cap without an empty line", std::string(CGenericServer::kRequestCap + 10, 'a')},
      {"binary garbage", std::string("\x16\x03\x01\x00\xff\x00garbage\r\n\r\n", 17)},
      {"dot-dot", "GET /a/../file1000.bin HTTP/1.0\r\n\r\n"},
      {"bad request line", "GET /\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(s.port());
    send_text(fd, c.data);
    bool eof = false;
    EXPECT_EQ(read_all(fd, 5000, &eof), "");
    EXPECT_TRUE(eof);
    close(fd);
  }
  // A normal request after the four refused ones still gets 200, which shows that bad input ends
  // only its own connection.
  int fd = connect_to(s.port());
  send_text(fd, "GET /file1000.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_all(fd, 5000).rfind("HTTP/1.0 200 OK", 0), 0u);
  close(fd);
  EXPECT_TRUE(wait_for([&] { return client_codes().size() == 2; }, 2000));
  // Between them, the four refused connections produce just one kHttpBadRequest event, ahead of
  // the kHttpOk for the last request.
  EXPECT_EQ(client_codes(), (std::vector<int>{kHttpBadRequest, kHttpOk}));
}

TEST_F(HttpServerTest, OnlyAKeepAliveConnectionWaitsForThePeerToClose) {
  CHTTPServer& s = start(5000);
  // A peer that did not ask to keep the connection: the server closes at once, without it.
  int c = connect_to(s.port());
  send_text(c, "GET /file1000.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
  bool eof = false;
  read_all(c, 5000, &eof);
  EXPECT_TRUE(eof);
  // The thread count reaches zero while the client still holds its socket open, so the server did
  // not wait for the peer.
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 1000));
  close(c);
  // The peer asked to keep the connection: it may still send, so the server reads on until the
  // peer closes instead of answering late bytes with a reset.
  c = connect_to(s.port());
  send_text(c, "GET /file1000.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  std::string reply = read_all(c, 5000, &eof);
  EXPECT_TRUE(eof);
  // The status line reads HTTP/1.0 even though the request said HTTP/1.1.
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u);
  // The read saw eof, yet one client thread remains: the server only ended its sending side and
  // keeps reading.
  EXPECT_EQ(s.live_client_threads(), 1u);
  send_text(c, "GET /file1000.bin HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char byte;
  // recv returns 0 when the close was orderly; a reset would make it return -1 with an error in
  // errno.
  EXPECT_EQ(recv(c, &byte, 1, MSG_DONTWAIT), 0) << "no reset: " << strerror(errno);
  close(c);
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 1000));
}

TEST_F(HttpServerTest, BindFailuresAreReportedAtOnce) {
  CHTTPServer& first = start(1000);
  struct Case {
    const char* name;
    uint32_t address;
    uint16_t port;
    int event;
  };
  const Case cases[] = {
      {"port in use", htonl(INADDR_LOOPBACK), first.port(), kEvBindInUse},
      {"address not on this host", inet_addr("192.0.2.1"), 0, kEvBindNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own server on the stack, so it is destroyed before the next case.
    CHTTPServer other;
    record(other);
    {
      std::lock_guard<std::mutex> g(mu_);
      server_events_.clear();
    }
    auto t0 = Clock::now();
    // Start returns 0 on failure, and the time bound shows it fails at once instead of retrying
    // the bind.
    EXPECT_EQ(other.Start(c.address, root_, "index.htm", c.port, 1000), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    std::lock_guard<std::mutex> g(mu_);
    // A failed bind is reported first by its specific event, then by the general start failure.
    EXPECT_EQ(server_events_, (std::vector<int>{c.event, kHttpStartFailed}));
  }
  CHTTPServer missing_root;
  record(missing_root);
  {
    std::lock_guard<std::mutex> g(mu_);
    server_events_.clear();
  }
  // A root that does not exist fails Start with only the general event and no bind event, even
  // with address 0.
  EXPECT_EQ(missing_root.Start(0, root_ + "/nope", "index.htm", 0, 1000), 0);
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(server_events_, std::vector<int>{kHttpStartFailed});
}

}  // namespace
}  // namespace quilo
