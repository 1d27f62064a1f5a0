// A console that prints the DNS (112), SNTP (117) and SYSLOG (107) notices it receives, one
// line each: "<code> <payload in hex>". Used by the system tests to check the records.
// Usage: aux_console_watch -i INI SECONDS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/console_client.h"
#include "core/startup.h"
#include "platform/clock.h"

using namespace quilo;

static void print(const ConsoleMessage& m) {
  if (m.code != kMsgDnsEntry && m.code != kMsgSntpEntry && m.code != kMsgSyslog) return;
  std::printf("%u ", m.code);
  for (uint8_t b : m.payload) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-i") {
    std::fprintf(stderr, "usage: aux_console_watch -i INI SECONDS\n");
    return 1;
  }
  ::setenv("QUILO_INI", argv[2], 1);
  const std::string settings = settings_file_from_environment();
  const uint64_t end = monotonic_ms() + 1000ull * std::strtoul(argv[3], nullptr, 10);
  ConsoleClient c;
  if (!c.connect_service(settings, console_password_from(settings))) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 2;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  for (const auto& m : c.startup_messages()) print(m);
  while (monotonic_ms() < end) {
    ConsoleMessage m;
    const int r = c.receive(&m, 1);
    if (r == -2) continue;  // nothing within a second
    if (r <= 0) break;
    print(m);
  }
  return 0;
}
