#include "tftp/tftp_service.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/console_messages.h"
#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tftp/tftpd_thread.h"
#include "tftp/upload_file.h"

namespace quilo::tftp {

namespace {

// The record list belongs to the service thread; the console's cancel reads it, so changes
// and that read hold the list lock.
std::mutex g_list_mutex;
std::list<std::shared_ptr<TransferRecord>> g_records;
std::atomic<uint32_t> g_transfer_counter{0};

// Workers wake the service thread only while it runs.
std::mutex g_wake_mutex;
bool g_service_alive = false;

struct LastRequest {
  std::vector<uint8_t> bytes;
  uint32_t addr = 0;
  uint16_t port = 0;
  time_t second = 0;
};

void* worker_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<TransferRecord>*>(arg);
  std::shared_ptr<TransferRecord> rec = std::move(*holder);
  delete holder;
  tftp_worker(std::move(rec));
  return nullptr;
}

// Workers need little stack; a small one keeps a thousand of them cheap.
bool start_worker(const std::shared_ptr<TransferRecord>& rec, pthread_t* tid) {
  auto* holder = new std::shared_ptr<TransferRecord>(rec);
  if (!start_thread(tid, worker_main, holder, 512 * 1024, /*detached=*/true)) {
    const int err = errno;
    delete holder;
    errno = err;
    return false;
  }
  return true;
}

void reap_finished() {
  std::lock_guard lock(g_list_mutex);
  for (auto it = g_records.begin(); it != g_records.end();) {
    if ((*it)->busy.load()) {
      ++it;
      continue;
    }
    log_line(kLogDetail, "TFTP Inf: thread %d has exited", static_cast<int>((*it)->thread_id.load()));
    it = g_records.erase(it);
  }
}

void send_statistics() {
  std::vector<TransferEntry> entries;
  {
    std::lock_guard lock(g_list_mutex);
    for (auto& r : g_records)
      if (r->busy.load() && entries.size() < kMaxReportedTransfers) entries.push_back(r->entry());
  }
  std::vector<uint8_t> report = encode_statistics(time(nullptr), entries);
  console_send(kMsgTransferStats, report.data(), report.size(), true);
}

void stop_workers() {
  debug_trace("TFTP Inf: signalling worker threads\n");
  std::list<std::shared_ptr<TransferRecord>> records;
  {
    std::lock_guard lock(g_list_mutex);
    records.swap(g_records);
  }
  for (auto& r : records) {
    if (!r->busy.load()) continue;
    send_tftp_error(*r, kErrCanceled);
    stop_transfer(*r);
  }
  debug_trace("TFTP Inf: waiting for worker threads\n");
  for (auto& r : records) {
    // A worker that does not end within 100 ms keeps its own reference to the record and
    // ends at its next wait, which the stop event interrupts.
    r->finished.wait(100);
    debug_trace("TFTP Inf: End of thread %d\n", static_cast<int>(r->thread_id.load()));
  }
}

// Counts the records of live transfers, all of them and those of one source address.
struct LiveCount {
  size_t all = 0, from_source = 0;
};
LiveCount live_transfers(uint32_t addr) {
  LiveCount c;
  std::lock_guard lock(g_list_mutex);
  c.all = g_records.size();
  for (auto& r : g_records)
    if (r->client.sin_addr.s_addr == addr && r->busy.load()) ++c.from_source;
  return c;
}

// One line per source and second at most: a flood of requests must not flood the log.
bool source_limit_log_due(uint32_t addr) {
  static uint32_t last_addr = 0;
  static time_t last_second = 0;
  const time_t now = time(nullptr);
  if (addr == last_addr && now == last_second) return false;
  last_addr = addr;
  last_second = now;
  return true;
}

void accept_tftp_request(int sock, LastRequest& last) {
  // One byte more than a request may have tells a longer datagram apart.
  uint8_t buf[kRequestBuffer + 1];
  sockaddr_in client{};
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &client;
  msg.msg_namelen = sizeof client;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT);
  if (got < 0 || static_cast<size_t>(got) > kRequestBuffer || (msg.msg_flags & MSG_TRUNC)) {
    int err = got < 0 ? errno : EMSGSIZE;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    log_line(kLogFailure, "TFTP Err: RecvFrom returns %d: <%s>", err, system_error_text(err));
    return;
  }
  const uint32_t addr = client.sin_addr.s_addr;
  const uint16_t port = client.sin_port;

  LiveCount count = live_transfers(addr);
  // A stream of requests keeps the loop from the workers' end signals; records of transfers
  // that have ended do not count against the limit.
  if (count.all >= static_cast<size_t>(kMaxTransferRecords)) {
    reap_finished();
    count = live_transfers(addr);
  }
  char ip[16];
  if (count.all >= static_cast<size_t>(kMaxTransferRecords)) {
    log_line(kLogNotable, "TFTP Err: max # of threads reached, connection from %s dropped", ipv4_text(addr, ip));
    return;
  }
  // One address cannot hold more than its share: the others are still served while it floods.
  if (count.from_source >= static_cast<size_t>(kMaxTransfersPerSource)) {
    if (source_limit_log_due(addr))
      log_line(kLogNotable, "TFTP Err: %d transfers from %s already running, request dropped",
               kMaxTransfersPerSource, ipv4_text(addr, ip));
    return;
  }
  auto rec = std::make_shared<TransferRecord>();
  rec->number = g_transfer_counter.fetch_add(1);
  rec->start_time = time(nullptr);
  rec->others_at_start = static_cast<uint32_t>(count.all);
  rec->md5 = settings_read([](const GlobalSettings& s) { return s.TFTP_MD5File != 0; });
  rec->client = client;
  log_line(kLogDetail, "TFTP Inf: Transfert #%d", static_cast<int>(count.all));
  rec->request.assign(std::span<const uint8_t>(buf, static_cast<size_t>(got)));

  time_t now = time(nullptr);
  if (last.second == now && last.addr == addr && last.port == port &&
      last.bytes.size() == static_cast<size_t>(got) &&
      std::memcmp(last.bytes.data(), buf, static_cast<size_t>(got)) == 0) {
    // Served like any other request (the first one's transfer answers on its own port), but
    // without a pause here: a pause in this thread would hold up every other client.
    log_line(kLogNotable, "TFTP Warn: received duplicated request from %s:%d", ipv4_text(addr, ip),
             ntohs(port));
  } else {
    last.bytes.assign(buf, buf + got);
    last.addr = addr;
    last.port = port;
    last.second = now;
  }

  rec->busy.store(true);
  {
    std::lock_guard lock(g_list_mutex);
    g_records.push_back(rec);
  }
  pthread_t tid;
  if (!start_worker(rec, &tid)) {
    log_line(kLogFailure, "TFTP Err: can not start a worker: %s", system_error_text(errno));
    std::lock_guard lock(g_list_mutex);
    g_records.remove(rec);
    return;
  }
  debug_trace("TFTP Inf: Thread %lu transfer %d started (records %p/%p)\n",
              static_cast<unsigned long>(tid), static_cast<int>(rec->number),
              static_cast<void*>(rec.get()), static_cast<void*>(&g_records));
  log_line(kLogDetail, "TFTP Inf: thread %lu started", static_cast<unsigned long>(tid));
}

}  // namespace

void worker_ended() {
  std::lock_guard lock(g_wake_mutex);
  if (!g_service_alive) return;
  if (Event* e = service_wake_event(kSlotTftp)) e->set();
}

void cancel_transfer(uint32_t number) {
  std::lock_guard lock(g_list_mutex);
  for (auto& r : g_records) {
    if (r->number != number || !r->busy.load()) continue;
    send_tftp_error(*r, kErrCanceled);
    r->state.store(kStateCanceled);
  }
}

void tftp_service_thread() {
  int sock = service_socket(kSlotTftp);
  Event* wake = service_wake_event(kSlotTftp);
  {
    std::lock_guard lock(g_wake_mutex);
    g_service_alive = true;
  }
  // Uploads a kill cut short left their temporary files behind.
  const std::string root = settings_read([](const GlobalSettings& s) { return std::string(s.working_directory); });
  for (const std::string& path : remove_leftover_temps(root))
    log_line(kLogNotable, "TFTP Inf: removed <%s>, left by an unfinished upload", path.c_str());
  if (settings_read([](const GlobalSettings& s) { return s.TFTP_SecurityLevel == 0; }))
    log_line(kLogNotable, "TFTP Warn: security level 0: every request is served, also outside the root");
  LastRequest last;
  while (service_running(kSlotTftp) && sock >= 0 && wake) {
    int period = settings_read([](const GlobalSettings& s) { return s.tftp_report_period_ms; });
    WaitSource src[2] = {WaitSource::readable(sock), WaitSource::of(*wake)};
    int r = wait_any(src, period > 0 ? period : 2000);
    if (!service_running(kSlotTftp)) break;
    if (r == kWaitFailed) {
      debug_trace("TFTP Err: WaitForMultipleObjects error %d\n", errno);
      log_line(kLogNotable, "TFTP Err: WaitForMultipleObjects error %d", errno);
      sleep_ms(100);
    } else if (r == 0) {
      accept_tftp_request(sock, last);
    } else if (r == 1) {
      reap_finished();
    } else {
      send_statistics();
    }
  }
  {
    std::lock_guard lock(g_wake_mutex);
    g_service_alive = false;
  }
  stop_workers();
  debug_trace("Thread Inf: TFTP thread ends here\n");
}

}  // namespace quilo::tftp
