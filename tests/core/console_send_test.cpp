// The Console thread of this process, with a console that proves itself and then stops reading:
// services that hand it messages are never held up for long, and the console is dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "records/global_settings.h"
#include "core/settings_store.h"
#include "core/service_registry.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "records/console_messages.h"
#include "link/port_discovery.h"
#include "link/tcp4u_exchg.h"
#include "platform/temp_dir.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t0) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

TEST(ConsoleThread, AConsoleThatDoesNotReadHoldsNoSenderAndIsDropped) {
  test::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("QUILO_CONSOLE_PORT", "0", 1);
  set_settings_file_path(dir / "Quilo.ini");
  register_service({.slot = kSlotConsole, .routine = console_thread});
  ASSERT_EQ(start_service(kSlotConsole), 1);
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    port = published_console_port(settings_file_path());
    if (!port) usleep(10 * 1000);
  }
  ASSERT_GT(port, 0);

  UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string password = settings_read([](const GlobalSettings& s) {
    return std::string(s.QUILO_ConsolePassword, strnlen(s.QUILO_ConsolePassword, 12));
  });
  ASSERT_EQ(console_handshake(c.get(), kConsoleSide, kConsoleProtocolVersion, password, 10),
            kHandshakeOk);
  const char one[] = "x";
  auto t0 = Clock::now();
  while (console_send(kMsgLogLine, one, sizeof one, false) == 0 && ms_since(t0) < 3000)
    usleep(10 * 1000);

  // The console reads nothing from here on: its socket and the queue fill up.
  std::vector<uint8_t> big(16000, 'x');
  for (int i = 0; i < 400; ++i) console_send(kMsgLogLine, big.data(), big.size(), false);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    t0 = Clock::now();
    auto waiting = std::async(std::launch::async,
                              [&] { return console_send(kMsgTransferStart, one, sizeof one, true); });
    bool returned = waiting.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (!returned) c.reset();  // let the Console thread go, so the sender can return
    waiting.get();
    EXPECT_LT(ms_since(t0), 2500);
  }
  // The console is dropped once it has taken nothing for the send time limit.
  t0 = Clock::now();
  while (console_send(kMsgLogLine, one, sizeof one, false) == 1 && ms_since(t0) < 15000)
    usleep(50 * 1000);
  EXPECT_EQ(console_send(kMsgLogLine, one, sizeof one, false), 0);

  set_service_running(kSlotConsole, false);
  signal_service(kSlotConsole);
  // Joined, not left running past the end of the test program: a thread still inside the
  // crypto library when the process exits leaves that library's objects behind as leaks.
  t0 = Clock::now();
  while (!console_thread_ended() && ms_since(t0) < 5000) usleep(10 * 1000);
  EXPECT_TRUE(console_thread_ended());
  close_service_handles(kSlotConsole);
}

}  // namespace
}  // namespace quilo
