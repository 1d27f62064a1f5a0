// The server in request mode over real loopback sockets, with a small protocol of its own: a
// request ends with an empty line; "FILE first last" answers with that region of a file. Covers
// what HTTP relies on: split requests, the request cap, refused requests, the file region sent
// after the header, the idle timeout counted from the connect, spare threads and Shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/generic_server.h"
#include "net/loopback.h"
#include "platform/temp_dir.h"

namespace quilo {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using test::connect_from;
using test::connect_to;
using test::ms_since;
using test::read_all;
using test::send_text;
using test::wait_for;

// The served file: "0123456789" a hundred times.
const std::string kDigits = [] {
  std::string d;
  for (int i = 0; i < 1000; ++i) d += char('0' + i % 10);
  return d;
}();

class LineRequestServer : public CGenericServer {
 public:
  explicit LineRequestServer(std::string file) : file_(std::move(file)) {}
  ~LineRequestServer() override { Shutdown(); }

 protected:
  std::string_view BusyResponse() const override { return "BUSY\n"; }
  bool IsRequestComplete(std::string_view request) override {
    return request.find("\n\n") != std::string_view::npos;
  }
  bool IsRequestAcceptable(std::string_view request) override {
    return request.rfind("BAD", 0) != 0;
  }
  bool ParseRequest(const std::string& request, std::string& response, int& keep_alive,
                    ClientContext* client, UniqueFd& file, uint64_t& file_size, int64_t& first,
                    int64_t& last) override {
    response = "ANSWER " + request.substr(0, request.find('\n')) + " to " + client->address + "\n";
    keep_alive = request.find("KEEP") != std::string::npos;
    long long a = -1, b = -1;
    if (std::sscanf(request.c_str(), "FILE %lld %lld", &a, &b) >= 1) {
      file.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      file_size = fs::file_size(file_);
      first = a;
      last = b;
    }
    return request.rfind("DROP", 0) != 0;
  }

 private:
  std::string file_;
};

class RequestModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "digits.bin";
    std::ofstream(file_, std::ios::binary) << kDigits;
  }
  LineRequestServer& start(uint32_t idle_ms, ConnectionLimits limits = {}) {
    server_ = std::make_unique<LineRequestServer>(file_);
    server_->SetConnectionLimits(limits);
    server_->client_event = [this](int code, const ClientContext*, const MessageBlock& m) {
      std::lock_guard<std::mutex> g(mu_);
      client_events_.push_back(code);
      if (code == kEvClientSourceLimit) limit_texts_.push_back(m.system_error);
    };
    server_->server_event = [this](int code, const MessageBlock& m) {
      std::lock_guard<std::mutex> g(mu_);
      server_events_.push_back(code);
      if (code == kEvConnectionLimit) limit_texts_.push_back(m.system_error);
    };
    EXPECT_EQ(server_->Run(htonl(INADDR_LOOPBACK), 0, idle_ms), 1);
    return *server_;
  }
  // One connection: sends text, reads to the end.
  std::string ask(const std::string& text, bool* eof = nullptr) {
    int c = connect_to(server_->port());
    send_text(c, text);
    std::string reply = read_all(c, 5000, eof);
    close(c);
    return reply;
  }

  test::TempDir dir_;
  std::string file_;
  std::unique_ptr<LineRequestServer> server_;
  std::mutex mu_;
  std::vector<int> client_events_;
  std::vector<int> server_events_;
  std::vector<std::string> limit_texts_;
  int count(const std::vector<int>& events, int code) {
    std::lock_guard<std::mutex> g(mu_);
    return int(std::count(events.begin(), events.end(), code));
  }
};

TEST_F(RequestModeTest, AnswersEachRequestOnceCompleteWithItsFileRegion) {
  LineRequestServer& s = start(5000);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"no file", "HELLO\n\n", "ANSWER HELLO to 127.0.0.1\n"},
      {"whole file", "FILE -1 -1\n\n", "ANSWER FILE -1 -1 to 127.0.0.1\n" + kDigits},
      {"region", "FILE 10 14\n\n", "ANSWER FILE 10 14 to 127.0.0.1\n01234"},
      {"to the end", "FILE 995 -1\n\n", "ANSWER FILE 995 -1 to 127.0.0.1\n56789"},
      {"refused by the syntax check", "BAD\n\n", ""},
      {"no answer built", "DROP\n\n", ""},
      {"over the cap", std::string(CGenericServer::kRequestCap + 10, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool eof = false;
    std::string reply = ask(c.request, &eof);
    EXPECT_TRUE(eof) << "the connection ends after one answer";
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_EQ(s.accepted_connections(), std::size(cases));
  EXPECT_EQ(s.client_addresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(RequestModeTest, SplitRequestIsAnsweredOnlyOnceComplete) {
  LineRequestServer& s = start(5000);
  int c = connect_to(s.port());
  send_text(c, "HEL");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_text(c, "LO\n");
  EXPECT_EQ(read_all(c, 200), "") << "no answer before the empty line";
  send_text(c, "\n");
  bool eof = false;
  EXPECT_EQ(read_all(c, 5000, &eof), "ANSWER HELLO to 127.0.0.1\n");
  EXPECT_TRUE(eof);
  close(c);
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 2000));
}

TEST_F(RequestModeTest, KeepAliveConnectionReadsOnUntilThePeerCloses) {
  LineRequestServer& s = start(5000);
  int c = connect_to(s.port());
  send_text(c, "KEEP\n\n");
  bool eof = false;
  EXPECT_EQ(read_all(c, 5000, &eof), "ANSWER KEEP to 127.0.0.1\n");
  EXPECT_TRUE(eof);
  EXPECT_EQ(s.live_client_threads(), 1u);
  send_text(c, "LATE\n\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char byte;
  EXPECT_EQ(recv(c, &byte, 1, MSG_DONTWAIT), 0) << "no reset: " << strerror(errno);
  close(c);
  EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 1000));
}

TEST_F(RequestModeTest, IdleClientIsDroppedAfterTheTimeoutCountedFromItsConnect) {
  // From 2 s on the kernel holds a silent connection back for a second before accept; the
  // server's first wait gives that second back.
  for (uint32_t idle_ms : {300u, 2500u}) {
    SCOPED_TRACE(idle_ms);
    LineRequestServer& s = start(idle_ms);
    int c = connect_to(s.port());
    auto t0 = Clock::now();
    bool eof = false;
    EXPECT_EQ(read_all(c, 6000, &eof), "");
    int waited = ms_since(t0);
    close(c);
    EXPECT_TRUE(eof);
    EXPECT_GE(waited, int(idle_ms) - 50);
    EXPECT_LT(waited, int(idle_ms) + 700);
    // Connect and close at once: the thread ends and its entry is reaped.
    c = connect_to(s.port());
    close(c);
    EXPECT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 1000));
  }
}

// The timeout bounds the whole request head, and then the wait for the peer's close, however
// the peer spreads its bytes: one byte every 250 ms never keeps a connection past it.
TEST_F(RequestModeTest, DripFedConnectionEndsAtTheTimeoutNotPerByte) {
  struct Case {
    const char* name;
    const char* first;  // sent at once
  } cases[] = {
      {"request head", "HEL"},
      {"after a keep-alive answer", "KEEP\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRequestServer& s = start(1200);
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    send_text(fd, c.first);
    // Closed for good (not only shut for writing, as after an answer) once a byte sent to it
    // is refused: the first after the close draws a reset, the next one fails.
    bool closed = false;
    for (int i = 0; i < 24 && !closed; ++i) {  // at most 6 s
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      read_all(fd, 1);  // takes the answer, if any
      closed = send(fd, "x", 1, MSG_NOSIGNAL) < 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(ms_since(t0), 2200);
    close(fd);
  }
}

// Past the limit per address, or past the limit in all, a connection is told BUSY and closed
// at once by the thread that took it; other addresses are served meanwhile, and each limit is
// reported once, with its value.
TEST_F(RequestModeTest, ConnectionLimitsPerSourceAndInAll) {
  LineRequestServer& s = start(5000, ConnectionLimits{4, 2});
  const uint32_t a = 0x7F000001, b = 0x7F000002, c = 0x7F000003;
  auto hold = [&](uint32_t from) {
    int fd = connect_from(from, s.port());
    send_text(fd, "HELLO\n");  // not complete: the connection is held
    return fd;
  };
  auto ask_from = [&](uint32_t from) {
    int fd = connect_from(from, s.port());
    send_text(fd, "HELLO\n\n");
    std::string reply = read_all(fd, 5000);
    close(fd);
    return reply;
  };
  std::vector<int> held = {hold(a), hold(a)};
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 2; }, 3000));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask_from(a), "BUSY\n");
  EXPECT_EQ(ask_from(b), "ANSWER HELLO to 127.0.0.2\n");
  held.push_back(hold(b));
  held.push_back(hold(c));
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 4; }, 3000));
  EXPECT_EQ(ask_from(c), "BUSY\n");  // c holds one of two, but four are served in all
  // Reported after the refused connection is closed.
  EXPECT_TRUE(wait_for([&] { return count(server_events_, kEvConnectionLimit) == 1; }, 2000));
  EXPECT_EQ(count(client_events_, kEvClientSourceLimit), 1);
  EXPECT_EQ(count(server_events_, kEvConnectionLimit), 1);
  EXPECT_EQ(s.refused_connections(), 4u);
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(limit_texts_, (std::vector<std::string>{"2", "4"}));
  }
  for (int fd : held) close(fd);
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 3000));
  EXPECT_EQ(ask_from(a), "ANSWER HELLO to 127.0.0.1\n");
}

// The per-address counts live in a fixed table: many addresses that come and go in any order
// are each counted and released exactly (a stale count would refuse an address for good).
TEST_F(RequestModeTest, PerSourceCountsFollowManyAddressesComingAndGoing) {
  LineRequestServer& s = start(30000, ConnectionLimits{64, 1});
  std::vector<uint32_t> sources;
  for (uint32_t i = 0; i < 48; ++i) sources.push_back(0x7F010000 + i * 37);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> held;
    for (uint32_t from : sources) {
      held.push_back(connect_from(from, s.port()));
      send_text(held.back(), "HELLO\n");
    }
    ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == sources.size(); }, 5000));
    for (size_t i = 0; i < sources.size(); i += 5) {
      int fd = connect_from(sources[i], s.port());
      send_text(fd, "HELLO\n\n");
      EXPECT_EQ(read_all(fd, 5000), "BUSY\n") << i;
      close(fd);
    }
    // Finish them in an order unlike the one they came in.
    for (size_t k = 0; k < held.size(); ++k) {
      size_t i = (k * 7 + size_t(round)) % held.size();
      send_text(held[i], "\n");
      std::string reply = read_all(held[i], 5000);
      EXPECT_EQ(reply.rfind("ANSWER HELLO", 0), 0u) << i << ": " << reply;
      close(held[i]);
    }
    ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 0; }, 5000));
  }
}

size_t thread_count() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(RequestModeTest, SpareThreadsEndWhenIdleAndOneKeepsWaiting) {
  LineRequestServer& s = start(5000);
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect_to(s.port()));
    send_text(clients.back(), "HELLO\n");
  }
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 8; }, 3000));
  const size_t during = thread_count();  // eight serving, at least one waiting
  for (int c : clients) send_text(c, "\n");
  for (int c : clients) {
    EXPECT_EQ(read_all(c, 5000), "ANSWER HELLO to 127.0.0.1\n");
    close(c);
  }
  // The spare threads end after about five seconds without a connection; the last one waits on.
  EXPECT_TRUE(wait_for([&] { return thread_count() + 7 <= during; }, 8000));
  EXPECT_EQ(ask("HELLO\n\n"), "ANSWER HELLO to 127.0.0.1\n");
}

TEST_F(RequestModeTest, ShutdownReturnsAfterEveryClientThreadHasLeft) {
  LineRequestServer& s = start(0);  // clients would wait forever
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(connect_to(s.port()));
  ASSERT_TRUE(wait_for([&] { return s.live_client_threads() == 20; }, 3000));
  auto t0 = Clock::now();
  EXPECT_TRUE(s.Shutdown());
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(s.live_client_threads(), 0u);
  EXPECT_FALSE(s.running());
  for (int c : clients) {
    bool eof = false;
    read_all(c, 1000, &eof);
    EXPECT_TRUE(eof);
    close(c);
  }
  EXPECT_FALSE(s.Shutdown()) << "a second Shutdown has nothing to stop";
}

TEST_F(RequestModeTest, PortInUseIsReportedAtOnce) {
  LineRequestServer& first = start(1000);
  LineRequestServer other(file_);
  std::vector<int> events;
  other.server_event = [&](int code, const MessageBlock&) { events.push_back(code); };
  auto t0 = Clock::now();
  EXPECT_EQ(other.Run(htonl(INADDR_LOOPBACK), first.port(), 1000), 0);
  EXPECT_LT(ms_since(t0), 5000);
  EXPECT_EQ(events, std::vector<int>{kEvBindInUse});
}

}  // namespace
}  // namespace quilo
