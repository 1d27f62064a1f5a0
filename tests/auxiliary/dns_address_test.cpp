/*
 * Tests dns_choose_address and dns_names_host against hand-built hosts. itf builds interfaces that
 * are up, with address and mask in the byte order inet_addr returns, the same order as the results
 * and client address they are compared with. Each table case runs under SCOPED_TRACE, so a failing
 * expectation names its case.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auxiliary/dns_address.h"

namespace quilo {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

InterfaceAddress itf(const char* address, const char* mask) {
  InterfaceAddress i;
  i.address = ip(address);
  i.netmask = ip(mask);
  i.up = true;
  return i;
}

TEST(DnsChooseAddress, AnswerLiesOnTheClientsSubnet) {
  const std::vector<InterfaceAddress> host = {
      itf("127.0.0.1", "255.0.0.0"), itf("192.168.1.1", "255.255.255.0"),
      itf("10.0.0.1", "255.255.255.0"), itf("10.0.0.2", "255.255.0.0")};
  struct Case {
    const char* name;
    std::vector<uint32_t> results;
    const char* client;
    std::optional<uint32_t> want;
  } cases[] = {
      {"the result on the client's subnet", {ip("192.168.1.10"), ip("10.0.0.10")}, "10.0.0.77",
       ip("10.0.0.10")},
      {"other subnet's client gets its own", {ip("192.168.1.10"), ip("10.0.0.10")},
       "192.168.1.200", ip("192.168.1.10")},
      {"last result on the subnet wins",
       {ip("10.0.0.10"), ip("172.16.0.1"), ip("10.0.0.20")}, "10.0.0.77", ip("10.0.0.20")},
      {"no result on the subnet: the first", {ip("172.16.0.1"), ip("172.17.0.1")}, "10.0.0.77",
       ip("172.16.0.1")},
      {"loopback client", {ip("10.0.0.10"), ip("127.0.0.1")}, "127.0.0.1", ip("127.0.0.1")},
      {"client on no attached subnet", {ip("10.0.0.10")}, "172.20.0.9", std::nullopt},
      {"resolver gave no IPv4 address", {}, "10.0.0.77", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_choose_address(c.results, host, ip(c.client)), c.want);
  }
}

TEST(DnsChooseAddress, FirstMatchingInterfaceGivesTheNetmask) {
  // 10.0.5.5 is inside 10.0.0.0/16 but not 10.0.0.0/24: with the /24 interface first it does
  // not count as on the client's subnet.
  const uint32_t results[] = {ip("172.16.0.1"), ip("10.0.5.5")};
  const std::vector<InterfaceAddress> narrow_first = {itf("10.0.0.1", "255.255.255.0"),
                                                      itf("10.0.0.2", "255.255.0.0")};
  const std::vector<InterfaceAddress> wide_first = {itf("10.0.0.2", "255.255.0.0"),
                                                    itf("10.0.0.1", "255.255.255.0")};
  EXPECT_EQ(dns_choose_address(results, narrow_first, ip("10.0.0.77")), ip("172.16.0.1"));
  EXPECT_EQ(dns_choose_address(results, wide_first, ip("10.0.0.77")), ip("10.0.5.5"));
}

// Host "bootsrv.lab.example" with computer name "BOOTSRV": the full name, its first label and the
// computer name match in any letter case. The partial "bootsrv.lab", the empty name and
// "localhost" do not.
TEST(DnsNamesHost, FullShortAndComputerNameWithoutCase) {
  struct Case {
    const char* query;
    bool own;
  } cases[] = {{"bootsrv.lab.example", true}, {"BOOTSRV", true}, {"bootsrv", true},
               {"BootSrv.Lab.Example", true}, {"bootsrv.lab", false}, {"other", false},
               {"", false}, {"localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(dns_names_host(c.query, "bootsrv.lab.example", "BOOTSRV"), c.own);
  }
}

}  // namespace
}  // namespace quilo
