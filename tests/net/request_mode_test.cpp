// The server in request mode over real loopback sockets, with a small protocol of its own: a
// request ends with an empty line; "FILE first last" answers with that region of a file. Covers
// what HTTP relies on: split requests, the request cap, refused requests, the file region sent
// after the header, the idle timeout counted from the connect, spare threads and Shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>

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
  LineRequestServer& start(uint32_t idle_ms) {
    server_ = std::make_unique<LineRequestServer>(file_);
    server_->client_event = [this](int code, const ClientContext*, const MessageBlock&) {
      std::lock_guard<std::mutex> g(mu_);
      client_events_.push_back(code);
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
