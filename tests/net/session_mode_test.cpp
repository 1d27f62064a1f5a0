// The server in session mode over real loopback sockets: a greeting at once (no deferred
// accept), lines framed however the peer's writes fall, the over-long line, records whose length
// a callback decides across reads, the idle timeout, 200 sessions at once, the session limit,
// Close from another thread, and Shutdown with sessions open and one of them sending.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/generic_server.h"
#include "net/loopback.h"

namespace quilo {
namespace {

using test::Clock;
using test::connect_to;
using test::ms_since;
using test::read_all;
using test::read_lines;
using test::send_text;
using test::wait_for;

// What the handlers saw, shared with the test.
struct Journal {
  std::mutex mu;
  std::vector<SessionEnd> ends;
  SessionIo* last_open = nullptr;  // the newest open session, for Close from the test
  std::atomic<int> handlers{0};    // alive
  std::atomic<int> flooding{0};
  std::atomic<int> flood_failed{0};
  std::atomic<int> idle_answers{0};  // OnIdle keeps a session this many times

  std::vector<SessionEnd> ended() {
    std::lock_guard<std::mutex> g(mu);
    return ends;
  }
};

// A command-line handler: "220 ready" on open, "got <line>" for each line, "221 bye" and close
// on QUIT, endless sending on FLOOD; record sessions answer "len=<n>".
class EchoSession final : public ISession {
 public:
  EchoSession(Journal& j, bool records) : j_(j), records_(records) { ++j_.handlers; }
  ~EchoSession() override { --j_.handlers; }

  void OnOpen(SessionIo& io) override {
    {
      std::lock_guard<std::mutex> g(j_.mu);
      j_.last_open = &io;
    }
    if (!records_) io.Send("220 ready\r\n");
  }
  void OnRecord(SessionIo& io, std::string_view record) override {
    if (records_) {
      io.Send("len=" + std::to_string(record.size()) + "\n");
    } else if (record == "QUIT") {
      io.Send("221 bye\r\n");
      io.Close();
    } else if (record == "FLOOD") {
      ++j_.flooding;
      const std::string chunk(1 << 20, 'f');
      for (int i = 0; i < 1024 && io.Send(chunk); ++i) {
      }
      ++j_.flood_failed;
    } else {
      io.Send("got " + std::string(record) + "\r\n");
    }
  }
  void OnOversized(SessionIo& io, std::string_view) override { io.Send("500 too long\r\n"); }
  bool OnIdle(SessionIo& io) override {
    if (j_.idle_answers.fetch_sub(1) <= 0) return false;
    io.Send("still there?\r\n");
    return true;
  }
  void OnClose(SessionIo& io, SessionEnd end) override {
    std::lock_guard<std::mutex> g(j_.mu);
    j_.ends.push_back(end);
    if (j_.last_open == &io) j_.last_open = nullptr;
  }

 private:
  Journal& j_;
  bool records_;
};

class EchoServer : public CGenericServer {
 public:
  EchoServer(const SessionOptions& options, Journal& j)
      : CGenericServer(options),
        j_(j),
        records_(options.framing == SessionOptions::Framing::kRecords) {}
  ~EchoServer() override { Shutdown(); }

 protected:
  std::unique_ptr<ISession> CreateSession(const ClientContext&) override {
    return std::make_unique<EchoSession>(j_, records_);
  }

 private:
  Journal& j_;
  const bool records_;
};

// RPC-style record marking: a 4-byte big-endian length whose top bit marks the last fragment.
size_t marked_length(std::string_view seen) {
  size_t at = 0;
  for (;;) {
    if (seen.size() < at + 4) return kNeedMoreBytes;
    const auto* b = reinterpret_cast<const unsigned char*>(seen.data() + at);
    const uint32_t mark = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if ((mark & 0x7FFFFFFF) == 0) return kBadRecord;
    at += 4 + (mark & 0x7FFFFFFF);
    if (mark & 0x80000000) return at;
    if (seen.size() < at) return kNeedMoreBytes;
  }
}

std::string fragment(std::string_view body, bool last) {
  const uint32_t mark = uint32_t(body.size()) | (last ? 0x80000000u : 0);
  std::string out{char(mark >> 24), char(mark >> 16), char(mark >> 8), char(mark)};
  return out + std::string(body);
}

class SessionModeTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }
  EchoServer& start(const SessionOptions& options, uint32_t idle_ms) {
    server_ = std::make_unique<EchoServer>(options, journal_);
    EXPECT_EQ(server_->Run(htonl(INADDR_LOOPBACK), 0, idle_ms), 1);
    return *server_;
  }
  EchoServer& start_lines(uint32_t idle_ms = 5000, size_t max_sessions = 0) {
    SessionOptions o = SessionOptions::Lines(16);
    o.max_sessions = max_sessions;
    return start(o, idle_ms);
  }
  // A connected client that has read its greeting.
  int greeted() {
    int c = connect_to(server_->port());
    EXPECT_EQ(read_lines(c, 1, 3000), "220 ready\r\n");
    return c;
  }

  Journal journal_;
  std::unique_ptr<EchoServer> server_;
};

TEST_F(SessionModeTest, GreetsAtOnceAndAnswersLinesHoweverTheWritesFall) {
  EchoServer& s = start_lines();
  auto t0 = Clock::now();
  int c = greeted();
  EXPECT_LT(ms_since(t0), 500) << "the server speaks first: no deferred accept";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string replies;
  };
  const Case cases[] = {
      {"CRLF", {"NOOP\r\n"}, "got NOOP\r\n"},
      {"LF", {"NOOP\n"}, "got NOOP\r\n"},
      {"split, CR and LF apart", {"NO", "OP\r", "\nSY", "ST\r\n"}, "got NOOP\r\ngot SYST\r\n"},
      {"coalesced", {"A\r\nB\nC\r\n"}, "got A\r\ngot B\r\ngot C\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& w : k.writes) {
      send_text(c, w);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t lines = 0;
    for (char ch : k.replies) lines += ch == '\n';
    EXPECT_EQ(read_lines(c, lines, 3000), k.replies);
  }
  send_text(c, "QUIT\r\n");
  bool eof = false;
  EXPECT_EQ(read_all(c, 3000, &eof), "221 bye\r\n");
  EXPECT_TRUE(eof);
  close(c);
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 2000));
  EXPECT_EQ(journal_.ended(), std::vector<SessionEnd>{SessionEnd::kClosed});
  EXPECT_EQ(journal_.handlers, 0);
}

TEST_F(SessionModeTest, OverLongLineIsAnsweredOnceAndTheNextLineIsServed) {
  start_lines();
  int c = greeted();
  // Longer than the 16-byte maximum, arriving in pieces, with the next line in its last piece.
  send_text(c, std::string(30, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send_text(c, std::string(30, 'y'));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send_text(c, "zz\r\nNOOP\r\n");
  EXPECT_EQ(read_lines(c, 2, 3000), "500 too long\r\ngot NOOP\r\n");
  // Too long although it came whole.
  send_text(c, std::string(17, 'w') + "\nPWD\n");
  EXPECT_EQ(read_lines(c, 2, 3000), "500 too long\r\ngot PWD\r\n");
  close(c);
}

TEST_F(SessionModeTest, RecordsOfCallbackDecidedLengthAreWholeAcrossSeveralReads) {
  EchoServer& s = start(SessionOptions::Records(marked_length, 4096), 5000);
  int c = connect_to(s.port());
  // One record of two fragments (4 + 300 + 4 + 500 bytes) in five writes.
  const std::string rec =
      fragment(std::string(300, 'a'), false) + fragment(std::string(500, 'b'), true);
  const size_t cuts[] = {0, 2, 150, 305, 600, rec.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    send_text(c, rec.substr(cuts[i], cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_lines(c, 1, 3000), "len=808\n");
  // Two records in one write; then one too large, skipped; then one more.
  send_text(c, fragment("one", true) + fragment("four", true));
  EXPECT_EQ(read_lines(c, 2, 3000), "len=7\nlen=8\n");
  send_text(c, fragment(std::string(5000, 'z'), true) + fragment("after", true));
  EXPECT_EQ(read_lines(c, 2, 3000), "500 too long\r\nlen=9\n");
  // A length that cannot be: the session ends.
  send_text(c, fragment("", true));
  bool eof = false;
  EXPECT_EQ(read_all(c, 3000, &eof), "");
  EXPECT_TRUE(eof);
  close(c);
  EXPECT_TRUE(wait_for([&] { return journal_.ended().size() == 1; }, 2000));
  EXPECT_EQ(journal_.ended(), std::vector<SessionEnd>{SessionEnd::kBadRecord});
}

TEST_F(SessionModeTest, IdleSessionEndsUnlessTheHandlerKeepsIt) {
  start_lines(300);
  for (int keeps : {0, 1}) {
    SCOPED_TRACE(keeps);
    journal_.idle_answers = keeps;
    int c = greeted();
    auto t0 = Clock::now();
    bool eof = false;
    EXPECT_EQ(read_all(c, 5000, &eof), keeps ? "still there?\r\n" : "");
    const int waited = ms_since(t0);
    EXPECT_TRUE(eof);
    EXPECT_GE(waited, 300 * (keeps + 1) - 50);
    EXPECT_LT(waited, 300 * (keeps + 1) + 700);
    close(c);
  }
  EXPECT_EQ(journal_.ended(), (std::vector<SessionEnd>{SessionEnd::kIdle, SessionEnd::kIdle}));
}

TEST_F(SessionModeTest, TwoHundredSessionsAtOnce) {
  // No idle timeout: on a loaded machine (or under ThreadSanitizer) opening 200 sessions can
  // take longer than one, and the first sessions would end before the last one opened.
  EchoServer& s = start_lines(0);
  constexpr int kSessions = 200;
  std::vector<int> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(greeted());
  EXPECT_EQ(s.live_client_threads(), size_t(kSessions));
  for (int i = 0; i < kSessions; ++i) send_text(clients[i], "N" + std::to_string(i) + "\r\n");
  for (int i = 0; i < kSessions; ++i)
    EXPECT_EQ(read_lines(clients[i], 1, 3000), "got N" + std::to_string(i) + "\r\n");
  for (int c : clients) close(c);
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 5000));
  auto ends = journal_.ended();
  EXPECT_EQ(ends, std::vector<SessionEnd>(kSessions, SessionEnd::kPeerClosed));
  EXPECT_EQ(journal_.handlers, 0);
}

TEST_F(SessionModeTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  EchoServer& s = start_lines(5000, 2);
  int a = greeted();
  int b = greeted();
  int c = connect_to(s.port());
  bool eof = false;
  EXPECT_EQ(read_all(c, 3000, &eof), "");
  EXPECT_TRUE(eof);
  close(c);
  close(a);
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 1; }, 2000));
  int d = greeted();
  close(b);
  close(d);
}

TEST_F(SessionModeTest, CloseFromAnotherThreadEndsTheSession) {
  start_lines(0);
  int c = greeted();
  {
    std::lock_guard<std::mutex> g(journal_.mu);
    ASSERT_NE(journal_.last_open, nullptr);
    journal_.last_open->Send("from elsewhere\r\n");
    journal_.last_open->Close();
  }
  bool eof = false;
  EXPECT_EQ(read_all(c, 3000, &eof), "from elsewhere\r\n");
  EXPECT_TRUE(eof);
  close(c);
  EXPECT_TRUE(wait_for([&] { return journal_.ended().size() == 1; }, 2000));
  EXPECT_EQ(journal_.ended(), std::vector<SessionEnd>{SessionEnd::kClosed});
}

TEST_F(SessionModeTest, ShutdownEndsOpenSessionsAndOneThatIsSending) {
  EchoServer& s = start_lines(0);  // no idle timeout: only Shutdown ends these
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(greeted());
  // This client never reads: the handler's sends block once the socket buffers are full.
  int flooded = greeted();
  send_text(flooded, "FLOOD\r\n");
  ASSERT_TRUE(wait_for([&] { return journal_.flooding == 1; }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(journal_.flood_failed, 0) << "still sending";
  auto t0 = Clock::now();
  EXPECT_TRUE(s.Shutdown());
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(s.live_client_threads(), 0u);
  EXPECT_EQ(journal_.flood_failed, 1);
  EXPECT_EQ(journal_.handlers, 0) << "every handler is gone";
  auto ends = journal_.ended();
  EXPECT_EQ(ends.size(), 21u);
  for (SessionEnd e : ends) EXPECT_EQ(e, SessionEnd::kShutdown);
  for (int c : clients) {
    bool eof = false;
    read_all(c, 1000, &eof);
    EXPECT_TRUE(eof);
    close(c);
  }
  close(flooded);
}

}  // namespace
}  // namespace quilo
