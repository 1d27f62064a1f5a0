// quiloctl: a command-line console. It speaks the console link like the GUI does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/console_client.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/startup.h"
#include "libs/mini_tcp4u/tcp4u_exchg.h"
#include "platform/debug_output.h"
#if __has_include("dhcp/dhcp_settings_record.h")
#include "dhcp/dhcp_settings_record.h"
#define QUILO_DHCP_RECORD 1
#endif

using namespace quilo;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quiloctl [-i INI] [--port P] [--password PW] COMMAND\n"
               "commands: status | start | suspend | stop | settings get [global|dhcp] |\n"
               "          settings set KEY=VALUE... | leases | lease-delete IP | cwd [DIR] | dir |\n"
               "          interfaces | transfers | cancel N | log\n");
  return 1;
}

uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void print_status(uint32_t mask) {
  std::printf("running 0x%04X\n", mask);
  for (int i = 0; i < kSlotCount; ++i)
    if (mask & kServiceSlots[i].bit) std::printf("%s\n", kServiceSlots[i].name);
}

bool ask_running(ConsoleClient& c, uint32_t* mask) {
  ConsoleMessage m;
  if (!c.send(kCmdGetRunningServices) || !c.receive_until(kMsgRunningServices, &m, 10)) return false;
  if (m.payload.size() < 4) return false;
  *mask = u32(m.payload.data());
  return true;
}

void print_global(const GlobalSettings& s) {
  const auto* base = reinterpret_cast<const uint8_t*>(&s);
  for (const auto& d : kSettingDescriptors) {
    if (d.type == kSettingInteger) {
      int32_t v;
      std::memcpy(&v, base + d.offset, 4);
      std::printf("%s=%d\n", d.value_name, v);
    } else {
      const char* text = reinterpret_cast<const char*>(base + d.offset);
      std::printf("%s=%.*s\n", d.value_name, static_cast<int>(strnlen(text, d.size)), text);
    }
  }
  std::printf("working_directory=%.*s\n", static_cast<int>(strnlen(s.working_directory, 260)),
              s.working_directory);
  std::printf("log_level=%d\n", s.log_level);
}

int settings_set(ConsoleClient& c, int argc, char** argv) {
  GlobalSettings s = c.global_settings();
  auto* base = reinterpret_cast<uint8_t*>(&s);
  for (int i = 0; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      std::fprintf(stderr, "quiloctl: expected KEY=VALUE, got '%s'\n", argv[i]);
      return 1;
    }
    std::string key(argv[i], eq - argv[i]);
    const SettingDescriptor* found = nullptr;
    for (const auto& d : kSettingDescriptors)
      if (strcasecmp(d.value_name, key.c_str()) == 0) found = &d;
    if (!found) {
      std::fprintf(stderr, "quiloctl: unknown setting '%s'\n", key.c_str());
      return 1;
    }
    if (found->type == kSettingInteger) {
      char* end = nullptr;
      long v = std::strtol(eq + 1, &end, 10);
      if (!eq[1] || *end) {
        std::fprintf(stderr, "quiloctl: %s takes a whole number\n", found->value_name);
        return 1;
      }
      int32_t iv = static_cast<int32_t>(v);
      std::memcpy(base + found->offset, &iv, 4);
    } else {
      if (std::strlen(eq + 1) >= static_cast<size_t>(found->size)) {
        std::fprintf(stderr, "quiloctl: %s holds at most %d characters\n", found->value_name,
                     found->size - 1);
        return 1;
      }
      copy_field(reinterpret_cast<char*>(base + found->offset), found->size, eq + 1);
    }
  }
  if (!c.send(kCmdStoreGlobalSettings, &s, sizeof s)) return 2;
  // The services answer nothing; a round trip makes sure the record was taken.
  uint32_t mask;
  return ask_running(c, &mask) ? 0 : 2;
}

// The DHCP settings as the keys of the settings file, when this build knows the record.
void print_dhcp(const std::vector<uint8_t>& bytes) {
#ifdef QUILO_DHCP_RECORD
  if (bytes.size() != sizeof(dhcp::DhcpSettingsRecord)) return;
  dhcp::DhcpSettingsRecord r;
  std::memcpy(&r, bytes.data(), sizeof r);
  auto text = [](const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
  };
#define QTEXT(key, field) std::printf("%s=%s\n", key, text(r.field, sizeof r.field).c_str())
  QTEXT("DHCP_IP_Pool", pool_text);
  std::printf("DHCP_PoolSize=%d\n", r.pool_size);
  QTEXT("DHCP_IP_NextServer", next_server_text);
  QTEXT("DHCP_IP_Mask", mask_text);
  QTEXT("DHCP_BootFile", boot_file_text);
  QTEXT("DHCP_DefaultGateway", router_text);
  QTEXT("DHCP_DNS", dns_text);
  QTEXT("DHCP_DomainName", domain_name);
  std::printf("DHCP_LeaseTime=%d\n", r.lease_time);
  std::printf("DHCP_ProcStatLeases=%d\n", r.proc_static_leases);
  std::printf("DHCP_ProcMacFilter=%d\n", r.proc_mac_filter);
  QTEXT("DHCP_BINL_BM_Mode", bm_mode_text);
#undef QTEXT
  for (int i = 0; i < dhcp::kUserOptionSlots; ++i)
    std::printf("DHCP_Option%d=%s\n", i + 1, text(r.options[i].text, sizeof r.options[i].text).c_str());
  for (int i = 0; i < dhcp::kStaticLeaseSlots; ++i)
    std::printf("DHCP_StaticLease%d=%s\n", i + 1,
                text(r.static_leases[i].text, sizeof r.static_leases[i].text).c_str());
  for (int i = 0; i < dhcp::kMacFilterSlots; ++i)
    std::printf("DHCP_MacFilter%d=%s\n", i + 1,
                text(r.mac_filters[i].text, sizeof r.mac_filters[i].text).c_str());
#else
  std::printf("record_size=%zu\n", bytes.size());
#endif
}

void print_leases(const ConsoleMessage& m) {
  if (m.payload.size() < 4) return;
  uint32_t count = u32(m.payload.data());
  for (uint32_t i = 0; i < count && 4 + (i + 1) * 59 <= m.payload.size(); ++i) {
    const uint8_t* e = m.payload.data() + 4 + i * 59;
    int64_t offered, started;
    std::memcpy(&offered, e + 43, 8);
    std::memcpy(&started, e + 51, 8);
    std::printf("%.*s\t%.*s\t%lld\t%lld\n", static_cast<int>(strnlen((const char*)e, 16)), e,
                static_cast<int>(strnlen((const char*)e + 16, 27)), e + 16,
                static_cast<long long>(offered), static_cast<long long>(started));
  }
}

void print_transfer_entry(const uint8_t* e) {
  int64_t start;
  std::memcpy(&start, e + 20, 8);
  std::printf("%u\tbytes=%u\trecoveries=%u\tsize=%u\tstate=%u\tstart=%lld\n", u32(e), u32(e + 8),
              u32(e + 12), u32(e + 16), u32(e + 36), static_cast<long long>(start));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);  // "log" runs until interrupted, even when started in the background
  std::string ini;
  int port = 0;
  const char* password = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" && i + 1 < argc) ini = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--password" && i + 1 < argc) password = argv[++i];
    else if (a == "--trace") set_debug_output_enabled(true);
    else break;
  }
  if (i >= argc) return usage();
  if (!ini.empty()) ::setenv("QUILO_INI", ini.c_str(), 1);
  std::string settings = settings_file_from_environment();
  std::string cmd = argv[i++];

  ConsoleClient c;
  if (!c.connect_service(settings, password ? password : console_password_from(settings), port)) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 2;
  }
  ConsoleMessage m;
  uint32_t mask = 0;
  if (cmd == "status") {
    if (!ask_running(c, &mask)) return 2;
    print_status(mask);
  } else if (cmd == "start" || cmd == "suspend") {
    c.send(cmd == "start" ? kCmdStartServices : kCmdSuspendServices);
    if (!ask_running(c, &mask)) return 2;
    print_status(mask);
  } else if (cmd == "stop") {
    c.send(kCmdStopServices);
    // The service closes the link once everything has stopped.
    while (c.receive(&m, 15) > 0) {
    }
  } else if (cmd == "settings" && i < argc && std::strcmp(argv[i], "get") == 0) {
    std::string which = i + 1 < argc ? argv[i + 1] : "global";
    if (which == "global") {
      print_global(c.global_settings());
    } else if (which == "dhcp") {
      print_dhcp(c.dhcp_settings());
    } else {
      return usage();
    }
  } else if (cmd == "settings" && i < argc && std::strcmp(argv[i], "set") == 0) {
    return settings_set(c, argc - i - 1, argv + i + 1);
  } else if (cmd == "leases") {
    // The DHCP thread sends its lease list before every receive: wake it so it sends it now.
    wake_service("bootps", kUdpSocket, 67, 67, c.global_settings().DHCP_LocalIP);
    if (c.receive_until(kMsgLeaseList, &m, 3)) print_leases(m);
  } else if (cmd == "lease-delete" && i < argc) {
    in_addr a;
    if (inet_pton(AF_INET, argv[i], &a) != 1) {
      std::fprintf(stderr, "quiloctl: '%s' is not an IPv4 address\n", argv[i]);
      return 1;
    }
    c.send(kCmdDeleteLease, &a.s_addr, 4);
    if (!ask_running(c, &mask)) return 2;
  } else if (cmd == "cwd") {
    if (i < argc) c.send(kCmdSetWorkingDirectory, argv[i], std::strlen(argv[i]) + 1);
    c.send(kCmdGetWorkingDirectory);
    if (!c.receive_until(kMsgWorkingDirectory, &m, 10)) return 2;
    std::printf("%.*s\n", static_cast<int>(strnlen((const char*)m.payload.data(), m.payload.size())),
                m.payload.data());
  } else if (cmd == "dir") {
    c.send(kCmdGetDirectory);
    if (!c.receive_until(kMsgDirectory, &m, 10)) return 2;
    uint32_t count = m.payload.size() >= 4 ? u32(m.payload.data()) : 0;
    for (uint32_t k = 0; k < count && 4 + (k + 1) * 64 <= m.payload.size(); ++k) {
      const char* e = reinterpret_cast<const char*>(m.payload.data() + 4 + k * 64);
      std::printf("%.*s\n", static_cast<int>(strnlen(e, 64)), e);
    }
  } else if (cmd == "interfaces") {
    c.send(kCmdGetInterfaces);
    if (c.receive_until(kMsgAddressList, &m, 10) && m.payload.size() >= 4) {
      uint32_t count = u32(m.payload.data());
      for (uint32_t k = 0; k < count && k < 30 && 4 + (k + 1) * 8 <= m.payload.size(); ++k) {
        in_addr a;
        std::memcpy(&a.s_addr, m.payload.data() + 4 + k * 8, 4);
        std::printf("%s\n", inet_ntoa(a));
      }
    }
  } else if (cmd == "transfers") {
    // The TFTP service reports its busy transfers every 2 s.
    if (c.receive_until(kMsgTransferStats, &m, 3) && m.payload.size() >= 12) {
      uint32_t count = u32(m.payload.data());
      for (uint32_t k = 0; k < count && 12 + (k + 1) * 44 <= m.payload.size(); ++k)
        print_transfer_entry(m.payload.data() + 12 + k * 44);
    }
  } else if (cmd == "cancel" && i < argc) {
    uint32_t n = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    c.send(kCmdCancelTransfer, &n, 4);
    if (!ask_running(c, &mask)) return 2;
  } else if (cmd == "log") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const auto& early : c.startup_messages())
      if (early.code == kMsgLogLine && !early.payload.empty())
        std::printf("%.*s\n", static_cast<int>(strnlen((const char*)early.payload.data(), early.payload.size())),
                    early.payload.data());
    for (;;) {
      int r = c.receive(&m, 0);
      if (r <= 0) break;
      if (m.code == kMsgLogLine || m.code == kMsgErrorBox || m.code == kMsgNoticeBox)
        std::printf("%.*s\n", static_cast<int>(strnlen((const char*)m.payload.data(), m.payload.size())),
                    m.payload.data());
    }
  } else {
    return usage();
  }
  return 0;
}
