#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/start_threads.h"

namespace quilo {
namespace {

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
  EXPECT_EQ(effective_service_port("tftp", "udp", 6969, 69), 6969);
  EXPECT_EQ(effective_service_port("no-such-service", "udp", 4011, 4011), 4011);
  // "pdhcp" is not in the database: its default stays.
  EXPECT_EQ(effective_service_port("pdhcp", "udp", 4011, 4011), 4011);
}

TEST(Launcher, BindErrorTexts) {
  std::string in_use = bind_error_text(EADDRINUSE, "TFTP", "");
  EXPECT_NE(in_use.find("Quilo can not bind the TFTP port\nan application is already listening on this port"),
            std::string::npos);
  EXPECT_EQ(in_use.rfind("Error 98\n", 0), 0u);
  std::string not_here = bind_error_text(EADDRNOTAVAIL, "DNS", "10.1.2.3");
  EXPECT_NE(not_here.find("\n\nQuilo tried to bind the DNS port\nto the interface 10.1.2.3\nwhich is not "
                          "available for this host\nEither remove the DNS service or suppress 10.1.2.3 "
                          "interface assignation"),
            std::string::npos);
  EXPECT_EQ(bind_error_text(EACCES, "DNS", "").rfind("Bind error 13\n", 0), 0u);
}

TEST(Launcher, BindServiceSocketReportsAPortInUse) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_EQ(bind_service_socket("TFTP", kUdpSocket, "tftp", port, 69, "127.0.0.1"), -1);
  int fd = bind_service_socket("TFTP", kUdpSocket, "tftp", 0, 69, "127.0.0.1");
  EXPECT_GE(fd, 0);
  close(fd);
  close(holder);
}

TEST(Launcher, UnavailableServiceStaysStoppedAndWakeDatagramArrives) {
  EXPECT_EQ(start_service(kSlotNfs), 0);  // no routine registered in this test program
  EXPECT_FALSE(service_running(kSlotNfs));
  EXPECT_EQ(running_services_mask() & 0x0400, 0u);

  int fd = bind_service_socket("SNTP", kUdpSocket, "ntp", 0, 123, "127.0.0.1");
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_TRUE(wake_service("ntp", kUdpSocket, ntohs(a.sin_port), 123, ""));
  char buf[16];
  struct timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "wake up");
  close(fd);
}

}  // namespace
}  // namespace quilo
