#include "dhcp/dhcp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/console_messages.h"
#include "records/global_settings.h"
#include "core/local_addresses.h"
#include "core/log_channel.h"
#include "core/settings_store.h"
#include "core/start_threads.h"
#include "core/thread_queue.h"
#include "core/to_console.h"
#include "meet/binl_meeting.h"
#include "dhcp/dhcp_config.h"
#include "dhcp/dhcp_handler.h"
#include "dhcp/dhcp_net.h"
#include "dhcp/dhcp_packet.h"
#include "records/dhcp_validators.h"
#include "dhcp/lease_journal.h"
#include "dhcp/lease_pool.h"
#include "dhcp/mac_filter_list.h"
#include "dhcp/mac_vendors.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/path_layer.h"
#include "platform/system_error.h"
#include "platform/program_dir.h"
#include "platform/text.h"
#include "platform/udp_socket.h"
#include "platform/unique_fd.h"

namespace quilo::dhcp {
namespace {

constexpr const char kDhcpKeyPath[] = "SOFTWARE\\QUILO\\DHCP";
constexpr const char kUserVendorFile[] = "QuiloDHCP_mac_evc.def";

// A value of the settings file's DHCP section.
std::optional<std::string> read_dhcp_value(const std::string& key) {
  char buf[256] = {};
  if (read_setting(kDhcpKeyPath, key.c_str(), buf, sizeof buf, kSettingString,
                   settings_file_path()) <= 0)
    return std::nullopt;
  return std::string(buf);
}

// The lease journal beside the settings file; folded into its DHCP section.
JournalLeaseStore make_journal(int pool_size) {
  JournalLeaseStore::Backing b;
  b.read = read_dhcp_value;
  b.save = [](const LeaseValues& values) {
    std::vector<SettingWrite> batch;
    batch.reserve(values.size());
    std::string file = settings_file_path();
    for (const auto& [k, v] : values) batch.push_back({section_of(kDhcpKeyPath), k, file, v});
    return write_settings_now(file, batch);
  };
  // Folded once it holds about as much as the stored leases take, so that the cost of
  // rewriting the settings file is spread over as many groups as it has leases.
  size_t fold = std::max<size_t>(size_t{1} << 20, static_cast<size_t>(std::max(pool_size, 0)) * 256);
  return JournalLeaseStore(settings_file_path() + ".lease-journal", std::move(b), fold);
}

// Everything the DHCP server keeps between requests. The mutex serialises request handling
// (both threads: it is also the proxyDHCP lock) with the console's lease deletion and
// settings replacement.
struct DhcpState {
  std::mutex mu;
  DhcpSettingsRecord rec{};
  bool loaded = false;
  LeasePool pool;
  VendorTable vendors;
  MacFilterList list;
  BootManagerStrings bm;
  JournalLeaseStore store;
  bool save_failing = false;  // the last commit failed (said once until saving resumes)
};

DhcpState& state() {
  static DhcpState s;
  return s;
}

int thread_id() { return static_cast<int>(::gettid()); }

// The global settings this server reads per request.
struct Globals {
  uint32_t services = 0;
  bool persist = false;
  bool ping = false;
  uint32_t local_ip = 0;
  uint32_t tftp_local_ip = 0;
  uint32_t syslog_ip = 0;
  std::string root;
};

uint32_t address_setting(const char* text) {
  auto a = parse_dotted(text);
  return a && *a != 0xFFFFFFFFu ? *a : 0;
}

Globals globals() {
  return settings_read([](const GlobalSettings& s) {
    Globals g;
    g.services = static_cast<uint32_t>(s.QUILO_Services);
    g.persist = s.DHCP_PersistantLeases != 0;
    g.ping = s.DHCP_PingAddress != 0;
    g.local_ip = address_setting(s.DHCP_LocalIP);
    g.tftp_local_ip = address_setting(s.TFTP_LocalIP);
    g.syslog_ip = address_setting(s.SYS_LOGLocalIP);
    g.root = s.working_directory;
    return g;
  });
}

bool proxy_mode(const Globals& g) { return (g.services & (kBitDhcp | kBitPdhcp)) == (kBitDhcp | kBitPdhcp); }

// Asked for every answer: each thread reads it again every few seconds only.
std::string system_host_name() {
  thread_local std::string name;
  thread_local uint64_t read_at = 0;
  const uint64_t now = monotonic_ms();
  if (read_at == 0 || now - read_at >= 5000) {
    char buf[256] = {};
    name = ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
    read_at = now;
  }
  return name;
}

// The name a request's sname must equal: up to the first '.', at most 63 characters.
std::string sname_host_name() {
  std::string h = system_host_name();
  if (h.empty()) h = "QuiloDHCP";
  h = h.substr(0, h.find('.'));
  if (h.size() > 63) h.resize(63);
  return h;
}

std::optional<uint64_t> boot_file_size(const std::string& root, const std::string& name) {
  ResolvedPath p = resolve_below_root(root, name);
  if (!p.exists || !p.inside) return std::nullopt;
  struct stat st;
  if (::stat(p.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Commits the leases decided since the last commit (caller holds the lock). A failure is
// said once, in words, until saving works again.
bool commit_locked(DhcpState& st) {
  std::string error;
  // Only a group that reached the disk shows that saving works again.
  bool had_changes = st.pool.uncommitted();
  if (st.pool.commit(&error)) {
    if (st.save_failing && had_changes)
      log_line(kLogNotable, "DHCP Inf: The leases are saved again to %s", st.store.path().c_str());
    if (had_changes) st.save_failing = false;
    return true;
  }
  if (!st.save_failing)
    log_line(kLogNotable,
             "DHCP Err: Can not save the leases to %s: %s; no address is granted until they "
             "can be saved",
             st.store.path().c_str(), error.c_str());
  st.save_failing = true;
  return false;
}

// Opens the lease journal and folds what an earlier run left in it into the settings file.
void open_journal_locked(DhcpState& st, int pool_size) {
  st.store = make_journal(pool_size);
  std::string error;
  queue_wait_empty(kRegistryQueue, 5000);
  if (!st.store.open(&error) || !st.store.fold(&error))
    log_line(kLogNotable, "DHCP Err: Can not fold the lease journal %s into the settings file: %s",
             st.store.path().c_str(), error.c_str());
}

void configure_pool_hooks(DhcpState& st) {
  LeasePool::Hooks h;
  h.now = [] { return static_cast<int64_t>(::time(nullptr)); };
  h.store = &st.store;
  h.wake = [] { signal_service(kSlotDhcp); };
  h.notice_box = [](const char* t) { log_notice_box("%s", t); };
  h.vendors = &st.vendors;
  st.pool.set_hooks(h);
}

// The DHCP section of the settings file, key by key.
SettingReader settings_file_reader() {
  return [file = settings_file_path()](const std::string& key) -> std::optional<std::string> {
    char buf[2048] = {};
    if (read_setting(kDhcpKeyPath, key.c_str(), buf, sizeof buf, kSettingString, file) <= 0)
      return std::nullopt;
    return std::string(buf);
  };
}

// The load options every load shares: the BINL switch and boot-file sizes below the root.
LoadOptions load_options(const Globals& g) {
  LoadOptions opt;
  opt.binl_enabled = (g.services & kBitBinl) != 0;
  opt.file_size = [root = g.root](const std::string& n) { return boot_file_size(root, n); };
  return opt;
}

// Loads the DHCP settings record and the leases (caller holds the lock).
void load_settings_locked(DhcpState& st, const Globals& g) {
  if (g.persist) {
    char size[32] = {};
    read_setting(kDhcpKeyPath, "DHCP_PoolSize", size, sizeof size, kSettingString,
                 settings_file_path());
    open_journal_locked(st, std::atoi(size));
  }
  configure_pool_hooks(st);
  LoadOptions opt = load_options(g);
  opt.pool = &st.pool;
  opt.persist = g.persist;
  opt.thread_id = thread_id();
  uint8_t mode = st.rec.list_mode;
  if (!load_dhcp_settings(st.rec, settings_file_reader(), opt, &st.bm))
    log_error_box("Can not allocate memory");
  st.rec.list_mode = mode;
  st.pool.configure(st.rec.pool_start, st.rec.pool_size, st.rec.lease_time, g.persist);
  st.loaded = true;
}

// The filter lists and the user vendor file sit beside the settings file (the program's own
// directory is read-only on this system).
std::string list_path(const char* name) {
  std::string ini = settings_file_path();
  size_t slash = ini.rfind('/');
  if (slash != std::string::npos) return ini.substr(0, slash + 1) + name;
  char buf[260];
  program_dir_file(name, buf, sizeof buf);
  return buf;
}

// The embedded vendor list goes through a file in the temporary directory, as the user file
// does; the file is created afresh (never through an existing name) and removed after reading.
void load_vendor_names(DhcpState& st, const char* prefix) {
  st.vendors.clear();
  std::string path = temp_directory() + "/Quilo.evc";
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = false;
  if (fd) {
    std::string_view text = embedded_vendor_list();
    ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    ok = ok && st.vendors.load_file(path);
  }
  if (ok)
    log_line(kLogSummary, "%sDHCP Inf: Loaded embedded Mac vendor names", prefix);
  else
    log_line(kLogSummary, "%sDHCP Err: Loading embedded Mac vendor names", prefix);
  if (st.vendors.load_file(list_path(kUserVendorFile)))
    log_line(kLogSummary,
             "%sDHCP Inf: Loaded user defined Mac vendor names from QuiloDHCP_mac_evc.def", prefix);
  ::unlink(path.c_str());
}

// DECLINEs' address checks, asked one after the other on a thread of their own so that a
// host that does not answer delays no request.
class DeclineProber {
 public:
  explicit DeclineProber(DhcpState& st) : st_(st), thread_([this] { run(); }) {}
  ~DeclineProber() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Queues an address (at most 16 wait; more are dropped, a repeat is asked once).
  void post(uint32_t address) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= 16 ||
          std::find(queue_.begin(), queue_.end(), address) != queue_.end())
        return;
      queue_.push_back(address);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      uint32_t a = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::optional<Mac6> owner = arp_resolve(a, 1000);
      if (owner) {
        std::lock_guard state_lock(st_.mu);
        add_declined_owner(st_.pool, a, *owner);
        commit_locked(st_);
      }
      lock.lock();
    }
  }

  DhcpState& st_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// What the console last got of the lease list. Building it walks the whole pool, so it is
// built only for a logged-in console: at once for a new console, within 100 ms of a change,
// and every second anyway (the remaining lease times move).
struct ListedLeases {
  uint64_t session = 0;
  uint64_t changes = 0;
  uint64_t at_ms = 0;
};

bool lease_list_due(ListedLeases& listed, uint64_t session, uint64_t changes) {
  if (session == 0) return false;
  const uint64_t now = monotonic_ms();
  const uint64_t since = now - listed.at_ms;
  const bool due = session != listed.session || since >= 1000 || (changes != listed.changes && since >= 100);
  if (due) listed = ListedLeases{session, changes, now};
  return due;
}

HandlerEnv handler_env(DhcpState& st, const Globals& g) {
  HandlerEnv env;
  env.record = &st.rec;
  env.pool = &st.pool;
  env.vendors = st.vendors.empty() ? nullptr : &st.vendors;
  env.answer.record = &st.rec;
  env.answer.host_name = system_host_name();
  env.answer.binl_enabled = (g.services & kBitBinl) != 0;
  env.answer.syslog_address = (g.services & kBitSyslog) ? g.syslog_ip : 0;
  env.ping_on = g.ping;
  env.arp = [](uint32_t a) { return arp_resolve(a, 1000); };
  env.pdhcp_enabled = (g.services & kBitPdhcp) != 0;
  env.pxe_notice = [](const std::vector<uint8_t>& n) { console_send(kMsgPxeBoot, n.data(), n.size(), false); };
  return env;
}

// Logs a dropped request once per sender and hardware address (the memory of senders is
// bounded: it starts again when full).
class OncePerSource {
 public:
  bool first(uint32_t from, std::span<const uint8_t> msg) {
    std::array<uint8_t, 10> key{};
    std::memcpy(key.data(), &from, 4);
    std::memcpy(key.data() + 4, read_chaddr(msg).bytes, 6);
    if (seen_.size() >= 4096) seen_.clear();
    return seen_.insert(key).second;
  }

 private:
  std::set<std::array<uint8_t, 10>> seen_;
};

// Waits up to ms in short steps, returning early when the slot is told to stop.
void pause_while_running(int slot, int ms) {
  for (int waited = 0; waited < ms && service_running(slot); waited += 50) sleep_ms(50);
}

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

NextServerRule next_server_rule_now(const DhcpSettingsRecord& rec, const Globals& g) {
  return next_server_rule(rec, (g.services & kBitTftp) != 0, g.tftp_local_ip);
}

// The server fields of an answer to client: the configured address, else the interface that
// serves the client's address.
ServerChoice server_for_client(const Globals& g, const NextServerRule& rule, uint32_t client) {
  return choose_server(g.local_ip, g.local_ip ? 0 : choose_interface(client, false), rule);
}

// Where an answer goes and the server fields it carries there. A broadcast without a
// configured address leaves through every local interface, each time naming that interface.
struct Route {
  Destination dest{};
  bool every_interface = false;
  ServerChoice server;            // unless every_interface
  NextServerRule next_server;     // every_interface: siaddr per interface
};

Route route_for(const Destination& dest, uint32_t client, const Globals& g,
                const DhcpSettingsRecord& rec) {
  Route r;
  r.dest = dest;
  r.next_server = next_server_rule_now(rec, g);
  r.every_interface = !g.local_ip && dest.address == kBroadcast;
  if (!r.every_interface) r.server = server_for_client(g, r.next_server, client);
  return r;
}

// Sends a built answer along its route (the send step of a pass).
void send_routed(int fd, std::span<uint8_t> answer, const Route& r, const char* P) {
  if (!r.every_interface) {
    if (r.server.no_server_id)
      log_line(kLogNotable,
               "%sDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service",
               P);
    if (r.server.no_next_server)
      log_line(kLogNotable, "%sDHCP Err: Unable to define \"siaddr\"; Try binding the service", P);
    long n = send_answer(fd, answer.data(), answer.size(), r.dest.address, r.dest.port);
    if (n != static_cast<long>(answer.size())) {
      int e = errno;
      log_line(kLogNotable, "%sDHCP Err: Interface [%s] sendto() error %d: %s", P,
               ipv4_text(r.dest.address).c_str(), e, system_error_text(e));
    }
    return;
  }
  LocalAddressList list = local_address_list();
  uint32_t count = std::min<uint32_t>(list.count, kMaxLocalAddresses);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t a = list.entries[i].address;
    if (!a) continue;
    set_server_addresses(answer, {a, next_server_for(r.next_server, a, nullptr)});
    long n = send_answer(fd, answer.data(), answer.size(), kBroadcast, 68, a);
    if (n == static_cast<long>(answer.size())) {
      log_line(kLogNotable, "%sDHCP Inf: Broadcasting through local interface [%s]", P,
               ipv4_text(a).c_str());
    } else {
      int e = errno;
      log_line(kLogNotable, "%sDHCP Err: Interface [%s] sendto() error %d: %s", P,
               ipv4_text(r.dest.address).c_str(), e, system_error_text(e));
    }
  }
}

// An answer decided in a pass that waits for the pass's commit.
struct PendingAnswer {
  std::vector<uint8_t> buf;   // kept between passes: refilled without allocating
  size_t length = 0;
  Route route;
  bool proxy = false;
  bool needs_commit = false;  // the request changed the lease table
};

// A request's outcome in the decide step.
struct Decided {
  size_t length = 0;
  Route route;
  bool grants = false;   // an ACK: it grants a lease
  bool changed = false;  // the request changed the lease table
};

// The DHCP thread's state between passes.
struct DhcpServer {
  DhcpServer(DhcpState& state, DeclineProber& prober) : st(state), decline_prober(prober) {}
  DhcpState& st;
  DeclineProber& decline_prober;
  int fd = -1;
  Globals g;
  bool proxy = false;
  const char* P = "";
  ScreenEnv screen;
  uint64_t macs_at = 0;
  uint8_t buf[kDhcpBufferSize] = {};
  OncePerSource bad_hlen;
  std::vector<PendingAnswer> answers;  // the first `pending` wait for this pass's commit
  size_t pending = 0;
  ListedLeases listed;
  bool send_list = true;
};

// Requests handled in one pass (waiting ones are taken without a wait) share one commit.
constexpr int kPassRequests = 64;

// A pass begins with the current settings and, for a console, the lease list when due.
void begin_pass(DhcpServer& s) {
  s.g = globals();
  s.proxy = proxy_mode(s.g);
  s.P = s.proxy ? "P" : "";
  if (!s.proxy && s.send_list) {
    const uint64_t session = console_session();
    std::vector<uint8_t> list;
    bool due = false;
    {
      std::lock_guard lock(s.st.mu);
      due = lease_list_due(s.listed, session, s.st.pool.changes());
      if (due) list = s.st.pool.lease_list_message();
    }
    if (due) console_send(kMsgLeaseList, list.data(), list.size(), false);
  }
  s.send_list = true;
  s.pending = 0;
}

// The checks a datagram passes before it is decided (no answer when one fails).
bool admit(DhcpServer& s, const Received& got) {
  if (is_wake_datagram(s.buf, got.length)) return false;
  if (got.length < kMinMessageLength) {
    log_line(kLogMinor, "%sDHCP Err: Recv message truncated; length was %d", s.P,
             static_cast<int>(got.length));
    return false;
  }
  if (binl_meeting().in_progress.load() != 0) return false;
  std::span<uint8_t> msg(s.buf, sizeof s.buf);
  if (!hlen_valid(msg)) {
    if (s.bad_hlen.first(got.from.sin_addr.s_addr, msg))
      log_line(kLogMinor,
               "%sDHCP Err: Request from %s with a hardware address length of %d dropped", s.P,
               ipv4_text(got.from.sin_addr.s_addr).c_str(), read_u8(msg, kOffHlen));
    return false;
  }
  {
    std::lock_guard lock(s.st.mu);
    if (s.st.rec.pool_size <= 0 && !static_lease_for(s.st.rec, read_chaddr(msg).bytes) && !s.proxy)
      return false;
  }
  // The adapters' hardware addresses change rarely; read them again now and then.
  if (monotonic_ms() - s.macs_at > 20000) {
    s.screen.own_macs = own_macs();
    s.macs_at = monotonic_ms();
  }
  return true;
}

// Decides the request in s.buf and builds its answer there. The ping probe a decision asks
// for runs without the lock (the proxyDHCP thread, the DECLINE checks and the console go on
// meanwhile); the request is then decided again with its outcome.
std::optional<Decided> decide(DhcpServer& s) {
  DhcpState& st = s.st;
  std::span<uint8_t> msg(s.buf, sizeof s.buf);
  std::unique_lock lock(st.mu);
  s.screen.list = &st.list;
  s.screen.record = &st.rec;
  s.screen.vendors = st.vendors.empty() ? nullptr : &st.vendors;
  s.screen.proxy_mode = s.proxy;
  if (!screen_request(msg, s.screen)) return std::nullopt;
  const Destination dest = answer_destination(msg);
  HandlerEnv env = handler_env(st, s.g);
  env.arp = nullptr;
  env.arp_later = [&prober = s.decline_prober](uint32_t a) { prober.post(a); };
  const uint64_t before = st.pool.changes();
  Decided out;
  std::optional<size_t> answer;
  if (s.proxy) {
    // The proxyDHCP offer names no client address.
    out.route = route_for(dest, 0, s.g, st.rec);
    env.server = out.route.server;
    answer = handle_pdhcp(msg, 67, env);
  } else {
    DhcpDecision d = decide_dhcp(msg, env);
    while (d.kind == DhcpDecision::Kind::kProbe) {
      lock.unlock();
      const bool silent = address_is_silent(d.probe);
      lock.lock();
      const ProbeOutcome outcome{d.probe, silent, d.probe_round};
      d = decide_dhcp(msg, env, &outcome);
    }
    if (d.kind == DhcpDecision::Kind::kAnswer) {
      out.route = route_for(dest, read_address(msg, kOffYiaddr), s.g, st.rec);
      env.server = out.route.server;
      out.grants = d.answer_type == kDhcpAck;
    }
    answer = finish_dhcp(msg, d, env);
  }
  out.changed = st.pool.changes() != before;
  if (!answer) return std::nullopt;
  out.length = *answer;
  return out;
}

// Only an ACK grants a lease: it waits for the commit. An OFFER leaves at once (lost with a
// crash, it only makes the client ask again).
void dispatch(DhcpServer& s, const Decided& d) {
  if (!d.grants && !s.proxy) {
    send_routed(s.fd, std::span<uint8_t>(s.buf, d.length), d.route, s.P);
    return;
  }
  if (s.pending == s.answers.size()) s.answers.emplace_back();
  PendingAnswer& a = s.answers[s.pending++];
  a.buf.assign(s.buf, s.buf + d.length);
  a.length = d.length;
  a.route = d.route;
  a.proxy = s.proxy;
  a.needs_commit = d.changed;
}

enum class PassEnd { kDone, kStop };

// Takes up to kPassRequests datagrams (the first waits up to a second, the others only
// while they wait in the socket), deciding each as it comes.
PassEnd take_requests(DhcpServer& s) {
  bool any = false;
  for (int taken = 0; taken < kPassRequests; ++taken) {
    const Received got = receive_request(s.fd, s.buf, taken == 0 ? 1000 : 0);
    if (!service_running(kSlotDhcp)) return PassEnd::kStop;
    if (got.status == ReceiveStatus::kNothing) break;
    any = true;
    if (got.status == ReceiveStatus::kError) {
      if (got.error == ECONNREFUSED || got.error == ECONNRESET) continue;
      log_line(kLogNotable, "%sDHCP Err: recvfrom() error %d", s.P, got.error);
      pause_while_running(kSlotDhcp, 500);
      break;
    }
    if (!admit(s, got)) continue;
    if (std::optional<Decided> d = decide(s)) dispatch(s, *d);
  }
  if (!any) s.send_list = false;
  return PassEnd::kDone;
}

// The leases of this pass reach the disk before any ACK that grants them leaves.
bool commit_pass(DhcpServer& s) {
  std::lock_guard lock(s.st.mu);
  return commit_locked(s.st);
}

// A group that could not be saved grants nothing; answers that needed no lease go.
void send_pending(DhcpServer& s, bool saved) {
  bool any_changed = false;
  for (size_t i = 0; i < s.pending; ++i) any_changed = any_changed || s.answers[i].needs_commit;
  for (size_t i = 0; i < s.pending; ++i) {
    PendingAnswer& a = s.answers[i];
    if (!saved && (a.needs_commit || any_changed)) continue;
    send_routed(s.fd, std::span<uint8_t>(a.buf.data(), a.length), a.route, a.proxy ? "P" : "");
  }
  s.pending = 0;
}

// Loads the vendor names, settings, leases and filter lists, and prepares the socket.
void start_dhcp_server(DhcpServer& s) {
  DhcpState& st = s.st;
  {
    std::lock_guard lock(st.mu);
    load_vendor_names(st, s.P);
    load_settings_locked(st, s.g);
  }
  pause_while_running(kSlotDhcp, 1000);
  {
    std::lock_guard lock(st.mu);
    st.list = load_mac_filter_list(list_path(kWhiteListFile), list_path(kBlackListFile), s.P);
    st.rec.list_mode = st.list.mode;
  }
  int on = 1;
  if (s.fd < 0 || ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log_line(kLogNotable,
             "%sDHCP Err: cannot set broadcast option.\nPlease, suppress DHCP server in the "
             "settings window",
             s.P);
    debug_trace("%sDHCP Err: Cannot set broadcast option.\n", s.P);
    set_service_running(kSlotDhcp, false);
    if (s.proxy) set_service_running(kSlotPdhcp, false);
  }
  if (s.fd >= 0) {
    enable_local_address_info(s.fd);
    // Requests arriving while a group of leases is synced wait in the socket: room for a burst
    // of a few thousand (the kernel caps it at net.core.rmem_max).
    int room = 4 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  s.screen.host_name = sname_host_name();
  s.screen.own_macs = own_macs();
  s.screen.thread_id = thread_id();
  s.macs_at = monotonic_ms();
}

// Saves and folds the leases and lets go of the tables.
void stop_dhcp_server(DhcpServer& s) {
  DhcpState& st = s.st;
  std::lock_guard lock(st.mu);
  commit_locked(st);
  if (s.g.persist) {
    std::string error;
    if (!st.store.fold(&error))
      log_line(kLogNotable, "DHCP Err: Can not fold the lease journal %s into the settings file: %s",
               st.store.path().c_str(), error.c_str());
  }
  st.pool.clear();
  st.store.close();
  st.vendors.clear();
  st.list = MacFilterList{};
}

}  // namespace

// One server pass after another: take and decide a batch of requests (OFFERs leave at once),
// commit their leases, send the answers that waited for the commit.
void dhcp_thread() {
  DhcpState& st = state();
  DeclineProber decline_prober(st);
  DhcpServer s(st, decline_prober);
  s.g = globals();
  s.proxy = proxy_mode(s.g);
  s.P = s.proxy ? "P" : "";
  s.fd = service_socket(kSlotDhcp);
  start_dhcp_server(s);
  while (service_running(kSlotDhcp)) {
    begin_pass(s);
    if (take_requests(s) == PassEnd::kStop) break;
    const bool saved = commit_pass(s);
    send_pending(s, saved);
  }
  stop_dhcp_server(s);
  debug_trace("Thread Inf: DHCP thread ends here\n");
}

void pdhcp_thread() {
  DhcpState& st = state();
  int fd = service_socket(kSlotPdhcp);
  pause_while_running(kSlotPdhcp, 1500);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log_line(kLogNotable,
             "PDHCP Err: cannot set broadcast option.\nPlease, suppress Proxy DHCP in the DHCP "
             "settings window");
    debug_trace("PDHCP Err: Cannot set broadcast option.\n");
    set_service_running(kSlotPdhcp, false);
  }
  std::string host = sname_host_name();
  int tid = thread_id();
  uint8_t buf[kDhcpBufferSize];
  while (service_running(kSlotPdhcp)) {
    const Received got = receive_request(fd, buf, 1000);
    if (!service_running(kSlotPdhcp)) break;
    if (got.status == ReceiveStatus::kNothing) continue;
    if (got.status == ReceiveStatus::kError) {
      if (got.error == ECONNREFUSED || got.error == ECONNRESET) continue;
      log_line(kLogNotable, "PDHCP Err: recvfrom() error %d", got.error);
      pause_while_running(kSlotPdhcp, 500);
      continue;
    }
    if (is_wake_datagram(buf, got.length)) continue;
    Globals g = globals();
    if (g.services & kBitBinl) {
      BinlMeeting::OfferFn offer = binl_meeting().offer_datagram.load();
      if (offer && offer(fd, buf, got.length, got.from)) continue;
    }
    if (!(g.services & kBitPdhcp)) continue;
    if (got.length < kMinMessageLength) {
      log_line(kLogMinor, "PDHCP Err: Recv message truncated (length was %d)",
               static_cast<int>(got.length));
      continue;
    }
    std::span<uint8_t> msg(buf, sizeof buf);
    if (!screen_pdhcp_request(msg, host, tid)) continue;
    // The ACK goes to the client's address and names the interface that serves it.
    Destination dest{read_address(msg, kOffCiaddr), ntohs(got.from.sin_port)};
    std::optional<size_t> answer;
    {
      std::lock_guard lock(st.mu);
      if (!st.loaded) load_settings_locked(st, g);
      HandlerEnv env = handler_env(st, g);
      env.server = server_for_client(g, next_server_rule_now(st.rec, g), dest.address);
      answer = handle_pdhcp(msg, 4011, env);
    }
    if (!answer) continue;
    long s = send_answer(fd, buf, *answer, dest.address, dest.port);
    if (s != static_cast<long>(*answer)) {
      int e = errno;
      log_line(kLogNotable, "PDHCP Err: Interface [%s] sendto() error %d: %s",
               ipv4_text(dest.address).c_str(), e, system_error_text(e));
    }
  }
  debug_trace("Thread Inf: PDHCP thread ends here\n");
}

void console_get_dhcp_settings(uint8_t* record) {
  DhcpState& st = state();
  std::lock_guard lock(st.mu);
  if (!st.loaded) {
    // The console may ask before the DHCP thread ever ran: read the settings without leases.
    load_dhcp_settings(st.rec, settings_file_reader(), load_options(globals()), &st.bm);
  }
  std::memcpy(record, &st.rec, sizeof st.rec);
}

void console_store_dhcp_settings(const uint8_t* record, size_t length) {
  if (length < sizeof(DhcpSettingsRecord)) return;
  DhcpState& st = state();
  DhcpSettingsRecord incoming;
  std::memcpy(&incoming, record, sizeof incoming);
  Globals g = globals();
  std::lock_guard lock(st.mu);
  if (incoming.pool_size != st.rec.pool_size) {
    try {
      st.pool.resize(incoming.pool_size);
    } catch (const std::bad_alloc&) {
      log_error_box("Can not allocate memory");
      return;
    }
  }
  st.rec = incoming;
  st.pool.configure(st.rec.pool_start, st.rec.pool_size, st.rec.lease_time > 0 ? st.rec.lease_time : 2880,
                    g.persist);
  for (const auto& [key, value] : dhcp_setting_values(st.rec))
    queue_setting_write(kDhcpKeyPath, key.c_str(), value.c_str(), static_cast<int>(value.size() + 1),
                        kSettingString, settings_file_path());
}

void console_delete_lease(uint32_t key) {
  DhcpState& st = state();
  std::lock_guard lock(st.mu);
  if (Lease* l = st.pool.find_by_address(key)) {
    st.pool.free(l);
    commit_locked(st);
  }
}

void update_boot_tables(
    const std::function<void(BootFileEntry* boot_files, BootFileEntry* option67)>& f) {
  DhcpState& st = state();
  std::lock_guard lock(st.mu);
  f(st.rec.boot_files, st.rec.option67);
}

}  // namespace quilo::dhcp
