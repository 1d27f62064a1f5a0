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

#include "records/service_slots.h"
#include "records/setting_descriptors.h"
#include "link/console_client.h"
#include "link/port_discovery.h"
#include "platform/bytes.h"
#include "platform/debug_output.h"
#include "platform/udp_socket.h"
#include "records/boot_manager_strings.h"
#include "records/dhcp_settings_record.h"

using namespace quilo;

namespace {

// Prints the synopsis to stderr and returns 1, the same exit code as a bad argument. Link and
// service failures return 2 instead.
int usage() {
  std::fprintf(stderr,
               "usage: quiloctl [-i INI] [--port P] [--password PW] COMMAND\n"
               "commands: status | start | suspend | stop | settings get [global|dhcp] |\n"
               "          settings set KEY=VALUE... | leases | lease-delete IP | cwd [DIR] | dir |\n"
               "          interfaces | transfers | cancel N | log | boot-manager [1|2|3]\n");
  return 1;
}

// Reads the 32-bit value at p through a ByteReader limited to 4 bytes; each caller first checks
// that the payload holds those bytes.
uint32_t u32(const uint8_t* p) { return ByteReader(p, 4).u32le(); }

// The text of a NUL-terminated field of at most size bytes.
std::string field(const void* p, size_t size) {
  const auto* text = static_cast<const char*>(p);
  // Stops at the first NUL or after size bytes, so an unterminated 64-byte field still yields at
  // most 64 characters.
  return std::string(text, strnlen(text, size));
}

// Prints the raw mask as at least four hex digits, then the name of each kServiceSlots entry whose
// bit is set, in table order.
void print_status(uint32_t mask) {
  std::printf("running 0x%04X\n", mask);
  for (int i = 0; i < kSlotCount; ++i)
    if (mask & kServiceSlots[i].bit) std::printf("%s\n", kServiceSlots[i].name);
}

// Serves both as status and as a check that the link still answers. False if the send fails, no
// running-services message comes within 10 seconds, or its payload is shorter than the 4-byte
// mask.
bool ask_running(ConsoleClient& c, uint32_t* mask) {
  ConsoleMessage m;
  if (!c.send(kCmdGetRunningServices) || !c.receive_until(kMsgRunningServices, &m, 10)) return false;
  if (m.payload.size() < 4) return false;
  *mask = u32(m.payload.data());
  return true;
}

// Walks kSettingDescriptors over the raw bytes of the record. Integer settings are copied out of
// their offset as 4 bytes; text settings print up to their NUL or their descriptor size, whichever
// comes first.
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
  // Working directory and log level are printed outside the descriptor table, the directory
  // bounded to 260 bytes.
  std::printf("working_directory=%.*s\n", static_cast<int>(strnlen(s.working_directory, 260)),
              s.working_directory);
  std::printf("log_level=%d\n", s.log_level);
}

// Declared ahead because settings_set ends by calling it.
int confirm_stored(ConsoleClient& c);

// Starts from the settings the client holds, so keys not named keep their values. Every pair is
// applied to this copy and the record is sent once, after all of them passed, so one bad pair
// exits 1 with nothing sent.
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
      // Rejects an empty value and any trailing text: "12" passes, while "" and "12x" fail because
      // end stops at the 'x'.
      if (!eq[1] || *end) {
        std::fprintf(stderr, "quiloctl: %s takes a whole number\n", found->value_name);
        return 1;
      }
      int32_t iv = static_cast<int32_t>(v);
      std::memcpy(base + found->offset, &iv, 4);
    } else {
      // The value plus its NUL must fit the field: with a size of 16, 15 characters are accepted
      // and 16 refused.
      if (std::strlen(eq + 1) >= static_cast<size_t>(found->size)) {
        std::fprintf(stderr, "quiloctl: %s holds at most %d characters\n", found->value_name,
                     found->size - 1);
        return 1;
      }
      copy_field(reinterpret_cast<char*>(base + found->offset), found->size, eq + 1);
    }
  }
  // A failed send counts as a link failure (2); otherwise confirm_stored decides the result.
  if (!c.send(kCmdStoreGlobalSettings, &s, sizeof s)) return 2;
  return confirm_stored(c);
}

// The service answers a stored record with nothing, or with an error box when it refused or
// could not save it; that box arrives before the answer to the next command.
int confirm_stored(ConsoleClient& c) {
  // The running-services request acts as a fence: once its answer arrives, any error box about the
  // store has already passed through the callback, which keeps the text of the last one.
  std::string refused;
  ConsoleMessage m;
  if (!c.send(kCmdGetRunningServices) ||
      !c.receive_until(kMsgRunningServices, &m, 10, [&](const ConsoleMessage& other) {
        if (other.code == kMsgErrorBox) refused = field(other.payload.data(), other.payload.size());
      }))
    return 2;
  // No error box means the record counts as saved.
  if (!refused.empty()) {
    std::fprintf(stderr, "quiloctl: the settings were not saved:\n%s\n", refused.c_str());
    return 2;
  }
  return 0;
}

// The DHCP settings as the keys of the settings file.
void print_dhcp(const std::vector<uint8_t>& bytes) {
  // Any payload that is not exactly one record, an empty one included, prints nothing.
  if (bytes.size() != sizeof(dhcp::DhcpSettingsRecord)) return;
  dhcp::DhcpSettingsRecord r;
  std::memcpy(&r, bytes.data(), sizeof r);
  auto text = [](const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
  };
// QTEXT prints one text field as KEY=VALUE, cut at its NUL or at the field's array size.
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
  // Slots are numbered from 1 and printed even when empty, as DHCP_Option1, DHCP_StaticLease1 and
  // so on.
  for (int i = 0; i < dhcp::kUserOptionSlots; ++i)
    std::printf("DHCP_Option%d=%s\n", i + 1, text(r.options[i].text, sizeof r.options[i].text).c_str());
  for (int i = 0; i < dhcp::kStaticLeaseSlots; ++i)
    std::printf("DHCP_StaticLease%d=%s\n", i + 1,
                text(r.static_leases[i].text, sizeof r.static_leases[i].text).c_str());
  for (int i = 0; i < dhcp::kMacFilterSlots; ++i)
    std::printf("DHCP_MacFilter%d=%s\n", i + 1,
                text(r.mac_filters[i].text, sizeof r.mac_filters[i].text).c_str());
}

// Payload: a 4-byte count, then 59-byte entries with text at 0 (up to 16 bytes) and at 16 (up to
// 27 bytes), and 64-bit numbers at 43 and 51, printed tab-separated.
void print_leases(const ConsoleMessage& m) {
  if (m.payload.size() < 4) return;
  uint32_t count = u32(m.payload.data());
  // Stops at count or at the payload's end: a count of 5 in a 122-byte payload prints 2 entries,
  // since 4 + 3 * 59 = 181 exceeds 122.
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

// Prints one 44-byte transfer entry: 32-bit values at offsets 0, 8, 12, 16 and 36 and a 64-bit
// value at 20.
void print_transfer_entry(const uint8_t* e) {
  int64_t start;
  std::memcpy(&start, e + 20, 8);
  std::printf("%u\tbytes=%u\trecoveries=%u\tsize=%u\tstate=%u\tstart=%lld\n", u32(e), u32(e + 8),
              u32(e + 12), u32(e + 16), u32(e + 36), static_cast<long long>(start));
}

// One command on an established link. args are the words after the command's name.
struct Command {
  const char* name;
  // Fewest words that must follow the name; find_command rejects the command when fewer are given.
  int min_args;
  // Gets only the words after the name and returns the process exit code.
  int (*run)(ConsoleClient& c, int argc, char** argv);
};

int cmd_status(ConsoleClient& c, int, char**) {
  uint32_t mask = 0;
  if (!ask_running(c, &mask)) return 2;
  print_status(mask);
  return 0;
}

int cmd_start(ConsoleClient& c, int argc, char** argv) {
  // The status round trip that follows supplies the exit code and shows the state after the
  // request.
  c.send(kCmdStartServices);
  return cmd_status(c, argc, argv);
}

int cmd_suspend(ConsoleClient& c, int argc, char** argv) {
  // As with start, the status that follows supplies the exit code and the state after the request.
  c.send(kCmdSuspendServices);
  return cmd_status(c, argc, argv);
}

int cmd_stop(ConsoleClient& c, int, char**) {
  c.send(kCmdStopServices);
  // The service closes the link once everything has stopped.
  ConsoleMessage m;
  // Drains and drops messages until receive returns zero or less: the link closed, or 15 seconds
  // passed with nothing. The exit code is 0 either way.
  while (c.receive(&m, 15) > 0) {
  }
  return 0;
}

int cmd_settings(ConsoleClient& c, int argc, char** argv) {
  // argv[0] exists because the table asks for one word. "get" defaults to the global record, and
  // any other subcommand or record name prints usage.
  if (std::strcmp(argv[0], "set") == 0) return settings_set(c, argc - 1, argv + 1);
  if (std::strcmp(argv[0], "get") != 0) return usage();
  const std::string which = argc > 1 ? argv[1] : "global";
  if (which == "global")
    print_global(c.global_settings());
  else if (which == "dhcp")
    print_dhcp(c.dhcp_settings());
  else
    return usage();
  return 0;
}

int cmd_leases(ConsoleClient& c, int, char**) {
  // The DHCP thread sends its lease list before every receive: wake it so it sends it now.
  const char* address = c.global_settings().DHCP_LocalIP;
  // The bootps port from the services database, or 67 when the lookup gives no positive port. An
  // empty DHCP_LocalIP sends to address 0.
  const int listed = service_database_port("bootps", "udp");
  send_wake_datagram(address[0] ? inet_addr(address) : 0, static_cast<uint16_t>(listed > 0 ? listed : 67));
  ConsoleMessage m;
  // If no lease list arrives within 3 seconds, nothing is printed and the exit code is still 0.
  if (c.receive_until(kMsgLeaseList, &m, 3)) print_leases(m);
  return 0;
}

int cmd_lease_delete(ConsoleClient& c, int, char** argv) {
  in_addr a;
  // Accepts only dotted IPv4 text; s_addr then goes out as its 4 bytes in network order.
  if (inet_pton(AF_INET, argv[0], &a) != 1) {
    std::fprintf(stderr, "quiloctl: '%s' is not an IPv4 address\n", argv[0]);
    return 1;
  }
  c.send(kCmdDeleteLease, &a.s_addr, 4);
  uint32_t mask;
  // The round trip only confirms that the link still answers after the delete; the mask is not
  // printed.
  return ask_running(c, &mask) ? 0 : 2;
}

int cmd_cwd(ConsoleClient& c, int argc, char** argv) {
  // The path is sent with its NUL. Set comes before get, so the printed path is the one after the
  // change.
  if (argc > 0) c.send(kCmdSetWorkingDirectory, argv[0], std::strlen(argv[0]) + 1);
  c.send(kCmdGetWorkingDirectory);
  ConsoleMessage m;
  if (!c.receive_until(kMsgWorkingDirectory, &m, 10)) return 2;
  std::printf("%s\n", field(m.payload.data(), m.payload.size()).c_str());
  return 0;
}

int cmd_dir(ConsoleClient& c, int, char**) {
  c.send(kCmdGetDirectory);
  ConsoleMessage m;
  if (!c.receive_until(kMsgDirectory, &m, 10)) return 2;
  // A 4-byte count, then 64-byte names; a 132-byte payload prints 2 names whatever the count says,
  // since 4 + 3 * 64 exceeds it.
  uint32_t count = m.payload.size() >= 4 ? u32(m.payload.data()) : 0;
  for (uint32_t k = 0; k < count && 4 + (k + 1) * 64 <= m.payload.size(); ++k)
    std::printf("%s\n", field(m.payload.data() + 4 + k * 64, 64).c_str());
  return 0;
}

int cmd_interfaces(ConsoleClient& c, int, char**) {
  c.send(kCmdGetInterfaces);
  ConsoleMessage m;
  if (c.receive_until(kMsgAddressList, &m, 10) && m.payload.size() >= 4) {
    uint32_t count = u32(m.payload.data());
    // Entries are 8 bytes with the IPv4 address in the first 4. At most 30 are printed, even when
    // count and payload hold more.
    for (uint32_t k = 0; k < count && k < 30 && 4 + (k + 1) * 8 <= m.payload.size(); ++k) {
      in_addr a;
      std::memcpy(&a.s_addr, m.payload.data() + 4 + k * 8, 4);
      std::printf("%s\n", inet_ntoa(a));
    }
  }
  return 0;
}

int cmd_transfers(ConsoleClient& c, int, char**) {
  // The TFTP service reports its busy transfers every 2 s.
  ConsoleMessage m;
  // Waits up to 3 seconds for one report; the payload needs a 12-byte header before the 44-byte
  // entries.
  if (c.receive_until(kMsgTransferStats, &m, 3) && m.payload.size() >= 12) {
    uint32_t count = u32(m.payload.data());
    for (uint32_t k = 0; k < count && 12 + (k + 1) * 44 <= m.payload.size(); ++k)
      print_transfer_entry(m.payload.data() + 12 + k * 44);
  }
  return 0;
}

int cmd_cancel(ConsoleClient& c, int, char** argv) {
  uint32_t n = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 10));
  // The number goes out as 4 bytes; the running-services round trip that follows supplies the exit
  // code.
  c.send(kCmdCancelTransfer, &n, 4);
  uint32_t mask;
  return ask_running(c, &mask) ? 0 : 2;
}

int cmd_log(ConsoleClient& c, int, char**) {
  // Line buffering makes each line appear as soon as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Messages gathered while connecting come first, and only log lines among them print; from then
  // on error and notice boxes print too.
  for (const auto& early : c.startup_messages())
    if (early.code == kMsgLogLine && !early.payload.empty())
      std::printf("%s\n", field(early.payload.data(), early.payload.size()).c_str());
  ConsoleMessage m;
  // Runs until receive returns zero or less; main leaves SIGINT at its default so an interrupt
  // ends it.
  while (c.receive(&m, 0) > 0)
    if (m.code == kMsgLogLine || m.code == kMsgErrorBox || m.code == kMsgNoticeBox)
      std::printf("%s\n", field(m.payload.data(), m.payload.size()).c_str());
  return 0;
}

// What the settings window does when the BINL add-on is switched on, for a headless service:
// the boot-manager mode (given, or the one stored) decides the boot file DHCP_BootFile names.
int cmd_boot_manager(ConsoleClient& c, int argc, char** argv) {
  const std::vector<uint8_t>& bytes = c.dhcp_settings();
  // Without a whole record there is nothing to edit, so the command fails with 2 before anything
  // is sent.
  if (bytes.size() != sizeof(dhcp::DhcpSettingsRecord)) {
    std::fprintf(stderr, "quiloctl: the service sent no DHCP settings\n");
    return 2;
  }
  dhcp::DhcpSettingsRecord r;
  std::memcpy(&r, bytes.data(), sizeof r);
  // The stored mode is used only without an argument, and an invalid stored mode falls back to 1.
  // Stored "7" writes 1, argument "2" writes 2, and argument "22" is refused with exit 1.
  std::string mode_text = argc > 0 ? argv[0] : field(r.bm_mode_text, sizeof r.bm_mode_text);
  const bool valid = mode_text.size() == 1 && mode_text[0] >= '1' && mode_text[0] <= '3';
  if (argc > 0 && !valid) {
    std::fprintf(stderr, "quiloctl: boot-manager takes the mode 1, 2 or 3, not '%s'\n", argv[0]);
    return 1;
  }
  const int mode = valid ? mode_text[0] - '0' : 1;
  // Mode text and number are written together, and the boot file becomes the current name
  // boot_manager_strings gives for that mode.
  copy_field(r.bm_mode_text, std::to_string(mode).c_str());
  r.bm_mode = mode;
  const std::string file = dhcp::boot_manager_strings(mode).current;
  copy_field(r.boot_file_text, file.c_str());
  if (!c.send(kCmdStoreDhcpSettings, &r, sizeof r)) return 2;
  const int stored = confirm_stored(c);
  // The new values are printed only once confirm_stored reports success.
  if (stored == 0) std::printf("DHCP_BINL_BM_Mode=%d\nDHCP_BootFile=%s\n", mode, file.c_str());
  return stored;
}

// Looked up in this order by exact, case-sensitive name.
constexpr Command kCommands[] = {
    {"status", 0, cmd_status},         {"start", 0, cmd_start},
    {"suspend", 0, cmd_suspend},       {"stop", 0, cmd_stop},
    {"settings", 1, cmd_settings},     {"leases", 0, cmd_leases},
    {"lease-delete", 1, cmd_lease_delete}, {"cwd", 0, cmd_cwd},
    {"dir", 0, cmd_dir},               {"interfaces", 0, cmd_interfaces},
    {"transfers", 0, cmd_transfers},   {"cancel", 1, cmd_cancel},
    {"log", 0, cmd_log},               {"boot-manager", 0, cmd_boot_manager},
};

// Returns the entry whose name matches and whose min_args is met, or nullptr, so "settings" or
// "cancel" with no words falls through to usage.
const Command* find_command(const char* name, int argc) {
  for (const Command& c : kCommands)
    if (std::strcmp(c.name, name) == 0 && argc >= c.min_args) return &c;
  return nullptr;
}

}  // namespace

// SIGPIPE is ignored so a write on a closed link fails with an error instead of ending the
// process. Options before the command come in any order, and the first word that is not a complete
// option becomes the command name. An unknown option, or "--port" with no value, therefore becomes
// an unknown command and prints usage.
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
  const Command* command = find_command(argv[i], argc - i - 1);
  if (!command) return usage();
  // The INI path reaches settings_file_from_environment through QUILO_INI, so it has to be set
  // before that call.
  if (!ini.empty()) ::setenv("QUILO_INI", ini.c_str(), 1);
  const std::string settings = settings_file_from_environment();

  ConsoleClient c;
  // An explicit --password wins over the one read from the settings file; without --port the port
  // passed is 0.
  if (!c.connect_service(settings, password ? password : console_password_from(settings), port)) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 2;
  }
  // The command sees only the words after its name, and its return value is the exit code.
  return command->run(c, argc - i - 1, argv + i + 1);
}
