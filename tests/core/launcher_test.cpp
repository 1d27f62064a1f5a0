/*
 * Tests the service launcher and registry: the fixed slot table of names, status bits and socket
 * kinds, how a port is chosen, bound and reported when binding fails, and how a registered service
 * is started, woken and stopped. Most tests go through start_service, which returns 1 and sets the
 * slot's bit in running_services_mask when the slot has a routine and its socket can be bound, and
 * returns 0 with the slot left stopped otherwise. Registrations are held for the whole process, so
 * each test uses its own slot and stops what it started.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

#include "core/service_registry.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "link/tcp4u_exchg.h"

namespace quilo {
namespace {

// Each bit is a single distinct bit, which is what lets the later tests check one slot with a
// plain AND on running_services_mask, as with 0x0400 for NFS and kBitFtp for FTP.
TEST(Launcher, SlotTable) {
  const struct {
    int slot;
    const char* name;
    uint32_t bit;
    int kind;
  } expected[] = {
      {kSlotConsole, "Console", 0x1000, kNoSocket}, {kSlotRegistry, "Registry", 0x2000, kNoSocket},
      {kSlotScheduler, "Scheduler", 0x4000, kNoSocket}, {kSlotDhcp, "DHCP", 0x0004, kUdpSocket},
      {kSlotPdhcp, "PDHCP", 0x0100, kUdpSocket}, {kSlotBinl, "BINL", 0x0200, kNoSocket},
      {kSlotTftp, "TFTP", 0x0001, kUdpSocket}, {kSlotFtp, "FTP", 0x0040, kNoSocket},
      {kSlotHttp, "HTTP", 0x0080, kNoSocket}, {kSlotSntp, "SNTP", 0x0010, kUdpSocket},
      {kSlotDns, "DNS", 0x0020, kUdpSocket}, {kSlotSyslog, "SYSLOG", 0x0008, kUdpSocket},
      {kSlotNfs, "NFS", 0x0400, kNoSocket},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(kServiceSlots[e.slot].name, e.name);
    EXPECT_EQ(kServiceSlots[e.slot].bit, e.bit);
    EXPECT_EQ(kServiceSlots[e.slot].socket_kind, e.kind);
  }
}

TEST(Launcher, PortFromServicesDatabaseOnlyForTheDefault) {
  // Debian's /etc/services maps tftp to 69 and syslog to 514.
  EXPECT_EQ(effective_service_port("tftp", "udp", 69, 69), 69);
  // The services database is consulted only when the configured port equals the default: a
  // configured 6969 against a default of 69 is kept as it is, and a name the database lacks falls
  // back to the default passed in.
  EXPECT_EQ(effective_service_port("tftp", "udp", 6969, 69), 6969);
  EXPECT_EQ(effective_service_port("no-such-service", "udp", 4011, 4011), 4011);
  // "pdhcp" is not in the database: its default stays.
  EXPECT_EQ(effective_service_port("pdhcp", "udp", 4011, 4011), 4011);
}

TEST(Launcher, BindErrorTexts) {
  // EADDRINUSE is 98 on Linux, so the text opens with "Error 98" and then the explanation; for
  // EACCES (13) only the "Bind error 13" opening is checked.
  std::string in_use = bind_error_text(EADDRINUSE, "TFTP", "");
  EXPECT_NE(in_use.find("Quilo can not bind the TFTP port\nan application is already listening on this port"),
            std::string::npos);
  EXPECT_EQ(in_use.rfind("Error 98\n", 0), 0u);
  // For EADDRNOTAVAIL the interface address appears both in the explanation and in the advice that
  // follows it.
  std::string not_here = bind_error_text(EADDRNOTAVAIL, "DNS", "10.1.2.3");
  EXPECT_NE(not_here.find("\n\nQuilo tried to bind the DNS port\nto the interface 10.1.2.3\nwhich is not "
                          "available for this host\nEither remove the DNS service or suppress 10.1.2.3 "
                          "interface assignation"),
            std::string::npos);
  EXPECT_EQ(bind_error_text(EACCES, "DNS", "").rfind("Bind error 13\n", 0), 0u);
}

TEST(Launcher, BindServiceSocketReportsAPortInUse) {
  // Binding port 0 on loopback lets the kernel pick a free port; while holder keeps it,
  // bind_service_socket must return -1 for that port, and the same call with port 0 shows it
  // succeeds when nothing holds the port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_EQ(bind_service_socket("TFTP", kUdpSocket, "tftp", 69, {port, "127.0.0.1"}), -1);
  int fd = bind_service_socket("TFTP", kUdpSocket, "tftp", 69, {0, "127.0.0.1"});
  EXPECT_GE(fd, 0);
  close(fd);
  close(holder);
}

TEST(Launcher, UnavailableServiceStaysStoppedAndWakeDatagramArrives) {
  // With no routine for NFS, start_service returns 0 and bit 0x0400 stays clear.
  EXPECT_EQ(start_service(kSlotNfs), 0);  // no routine registered in this test program
  EXPECT_FALSE(service_running(kSlotNfs));
  EXPECT_EQ(running_services_mask() & 0x0400, 0u);

  int fd = bind_service_socket("SNTP", kUdpSocket, "ntp", 123, {0, "127.0.0.1"});
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The datagram is "wake up", 7 characters plus the terminating NUL, hence 8 bytes and a buffer
  // STREQ can read directly; the 2 second receive timeout keeps the test from hanging if nothing
  // arrives.
  ASSERT_TRUE(wake_service("ntp", kUdpSocket, ntohs(a.sin_port), 123, ""));
  char buf[16];
  struct timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "wake up");
  close(fd);
}

// A service needs nothing from the core but its registration: a thread for its slot, a socket
// configured from the settings, and a console command it answers.
std::atomic<int> g_toy_runs{0};
std::atomic<int> g_toy_port{0};

void toy_thread() {
  g_toy_runs.fetch_add(1);
  // Counts one run, then waits on the slot's wake event in 50 ms steps until the running flag is
  // cleared; a null event ends the loop at once.
  Event* wake = service_wake_event(kSlotFtp);
  while (service_running(kSlotFtp) && wake) wake->wait(50);
}

void toy_command(const ConsoleCommand& c) {
  // Replies with the payload length as a 4-byte value: for the 3-byte payload the frame read back
  // holds the 4-byte code and then 3, 8 bytes in all.
  const uint32_t answer = static_cast<uint32_t>(c.payload.size());
  c.reply(kMsgFtpEntry, &answer, sizeof answer);
}

TEST(Registry, ARegisteredServiceStartsAndAnswersItsCommand) {
  register_service({kSlotFtp, toy_thread});
  register_console_command(0x7777, toy_command);
  register_console_message(kMsgFtpEntry, "toy entry");
  EXPECT_STREQ(registered_console_message(kMsgFtpEntry), "toy entry");

  ASSERT_EQ(start_service(kSlotFtp), 1);
  // Up to 200 polls of 10 ms give the thread two seconds to run once.
  for (int i = 0; i < 200 && g_toy_runs.load() == 0; ++i) usleep(10000);
  EXPECT_EQ(g_toy_runs.load(), 1);
  EXPECT_NE(running_services_mask() & kBitFtp, 0u);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const uint8_t payload[3] = {1, 2, 3};
  console_dispatch(pair[0], 0x7777, payload, sizeof payload);
  uint8_t frame[64];
  const int got = receive_frame(pair[1], frame, sizeof frame, 2);
  ASSERT_EQ(got, 8);
  uint32_t code = 0, answer = 0;
  std::memcpy(&code, frame, 4);
  std::memcpy(&answer, frame + 4, 4);
  EXPECT_EQ(code, kMsgFtpEntry);
  EXPECT_EQ(answer, 3u);
  close(pair[0]);
  close(pair[1]);

  // Clearing the flag before signalling matters: toy_thread wakes from its wait, sees the flag
  // cleared and returns, and only then are the slot's handles closed.
  set_service_running(kSlotFtp, false);
  signal_service(kSlotFtp);
  close_service_handles(kSlotFtp);
  EXPECT_EQ(running_services_mask() & kBitFtp, 0u);
}

TEST(Registry, TheSlotSocketComesFromTheRegisteredSettings) {
  // The settings hook reads g_toy_port when the slot starts, so the port stored after registration
  // is the one start_service tries to bind.
  register_service({kSlotSyslog, toy_thread, [](const GlobalSettings&, SlotSocketSettings* out) {
                      out->port = g_toy_port.load();
                      out->bind_address = "127.0.0.1";
                    }});
  // UniqueFd keeps holder open to the end of the test, so the port is still taken when
  // start_service runs.
  UniqueFd holder(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  g_toy_port.store(ntohs(a.sin_port));
  // The configured port is taken: the slot does not start.
  EXPECT_EQ(start_service(kSlotSyslog), 0);
  EXPECT_FALSE(service_running(kSlotSyslog));
}

}  // namespace
}  // namespace quilo
