/*
 * Loads the asset file of each WIA_RIS head directory into an in-memory driver database and
 * answers the NCQ datagrams that the proxyDHCP socket hands over. offer_binl_datagram sorts a
 * datagram, parses an NCQ and starts an answer thread. Each thread owns a Request that holds its
 * own reference to the database and a duplicated socket. The thread matches the OriSrc to an
 * asset, finds the driver record, makes sure the driver file exists in I386, and sends a positive
 * or negative NCR. The current database and the thread counts live in one mutex-guarded Shared.
 * load_driver_database publishes the database, and release_driver_database withdraws it and waits
 * a bounded time for running answers.
 */
#include "binl/nic_database.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "binl/asset_file.h"
#include "binl/binl_files.h"
#include "binl/binl_service.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/bytes.h"
#include "formats/cabinet.h"
#include "platform/file_io.h"
#include "platform/find_data.h"
#include "platform/log_sink.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

// No record of ours lies further: header, the record area's bound and one last record.
constexpr size_t kMaxImageSize = kAssetHeaderSize + kMaxRecordBytes + 65535;
// Stack size in bytes handed to start_thread for each answer thread.
constexpr size_t kAnswerStack = 512 * 1024;
// How long release waits for answers still running (each is bounded by its file work).
constexpr auto kReleaseWait = std::chrono::seconds(10);

// Everything one answer thread needs. Once the thread starts it owns the Request, so its database
// reference outlives any release.
struct Request {
  std::shared_ptr<const DriverDatabase> db;
  UniqueFd socket;  // a duplicate: the proxyDHCP thread may close its own first
  sockaddr_in from{};
  NcqRequest query;
};

// The database as the answer threads see it, and those threads. Answer threads hold a reference
// of their own, so a release that gives up waiting frees nothing under them. A thread counts
// until it is joined, that is until it is gone from the process: the cap bounds real threads.
struct Shared {
  std::mutex mu;
  std::condition_variable idle;
  std::shared_ptr<const DriverDatabase> db;
  int live = 0;                // started and not joined yet
  std::vector<pthread_t> ended;  // done with their answer, to be joined
  // Set when an NCQ is dropped at the thread cap, so the warning is logged once per run of drops;
  // cleared when a thread starts again.
  bool saturated = false;
};
Shared& shared() {
  static Shared* s = new Shared;  // answer threads may still end while statics are destroyed
  return *s;
}

// Destinations being copied or extracted into right now.
struct Providing {
  std::mutex mu;
  std::condition_variable done;
  // Destination paths one thread is producing now; another thread wanting the same path waits on
  // done until it is erased.
  std::set<std::string> busy;
};
Providing& providing() {
  static Providing* p = new Providing;
  return *p;
}

// Reads at most kMaxImageSize bytes of path into *out, so a larger file is cut at that bound.
// O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses. Returns 0, or -4
// (logged) when the open, the stat or a full read fails.
int load_image(const std::string& path, std::vector<uint8_t>* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't load %s", path.c_str());
    return -4;
  }
  // The smaller of the file size and kMaxImageSize; a 10-byte file gives 10.
  const size_t size = static_cast<size_t>(st.st_size) < kMaxImageSize ? static_cast<size_t>(st.st_size) : kMaxImageSize;
  out->resize(size);
  const ssize_t got = pread_full(fd.get(), out->data(), size, 0);
  if (got < 0 || static_cast<size_t>(got) != size) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't Read %s", path.c_str());
    return -4;
  }
  return 0;
}

// Checks AMD64, IA64, I386 in that order, so a tree holding both AMD64 and I386 gives "AMD64";
// gives empty when none exists.
std::string platform_directory(const std::string& head_dir) {
  for (const char* p : {"AMD64", "IA64", "I386"})
    if (directory_exists(below(head_dir, p))) return p;
  return {};
}

// A name for a file inside I386, nothing that leaves it.
bool plain_file_name(const std::string& name) {
  // Refuses empty names, "." and "..", and any slash or backslash, so dest stays directly inside
  // I386.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The .sy_ twin of a driver file: its first ".sys" (any case) ending in '_'.
std::optional<std::string> compressed_name(const std::string& driver_file) {
  // Replaces the last character of the match: "E100B.SYS" has ".SYS" at 5, and position 8 becomes
  // '_', giving "E100B.SY_". No ".sys" gives nullopt and only the platform cabinets are tried.
  const size_t at = ifind(driver_file, ".sys");
  if (at == std::string::npos) return std::nullopt;
  std::string out = driver_file;
  out[at + 3] = '_';
  return out;
}

// Tries the sources in a fixed order and stops at the first that yields dest: the OEM NIC copy,
// then the OEM .sy_ cabinet, then sp3, sp2, sp1 and driver.cab. Cabinets that do not exist are
// skipped.
int provide_unguarded(const DriverAsset& asset, const std::string& driver_file, const std::string& dest,
                      const CabinetExtractor& extract) {
  // Checked again under the busy mark: a thread that waited for another one providing the same
  // dest returns here with that one's result.
  if (file_exists(dest)) return 0;
  const std::string oem_dir = "$OEM$\\$1\\Drivers\\NIC\\";
  const std::string oem = below(asset.asset_path, oem_dir + driver_file);
  // A copy that failed leaves no driver: the query gets the negative answer, not a promise.
  if (file_exists(oem)) return copy_file(oem, dest) ? 0 : -1;
  std::vector<std::string> cabinets;
  if (auto sy = compressed_name(driver_file)) cabinets.push_back(below(asset.asset_path, oem_dir + *sy));
  // The service-pack and driver cabinets of a distribution lie in its platform directory.
  static const char* const kCabinets[] = {"sp3.cab", "sp2.cab", "sp1.cab", "driver.cab"};
  for (const char* c : kCabinets) cabinets.push_back(below(asset.asset_path, asset.platform_dir + "\\" + c));
  // The extraction writes beside dest and renames: no client ever reads half a driver.
  for (const auto& cab : cabinets)
    if (file_exists(cab) && extract(cab, driver_file, dest)) return 0;
  return -1;
}

void console_note(const std::string& address, const char* tag, const std::string& text) {
  const auto rec = binl_console_record(address, tag, text);
  console_send(kMsgBinlEntry, rec.data(), rec.size(), false);
}

// Logs the query to the console and runs find_driver. Its keep_going stops the record search once
// the BINL service no longer runs. It answers the sender over the duplicated socket: an NCR built
// from the record, or a negative NCR. A short or failed send is only logged; there is no retry.
void answer_request(const Request& r) {
  const std::string address = ipv4_text(r.from.sin_addr.s_addr);
  const NcqRequest& q = r.query;
  const char* ori = q.ori_src.c_str();
  console_note(address, "NCQ", strprintf("VEN=%04X DEV=%04X OriSrc=%s", q.vendor, q.device, ori));
  const auto found = find_driver(
      *r.db, q, [] { return service_running(kSlotBinl); },
      [](const std::string& archive, std::string_view wanted, const std::string& dest) {
        std::string error;
        return extract_cabinet_file(archive, wanted, dest, &error);
      });
  const auto* to = reinterpret_cast<const sockaddr*>(&r.from);
  if (found) {
    const auto ncr = build_ncr(found->vendor, found->device, found->driver_file, found->service);
    const ssize_t sent = ::sendto(r.socket.get(), ncr.data(), ncr.size(), 0, to, sizeof r.from);
    // errno is taken right after sendto, before the logging and string calls below can change it.
    const int error = errno;
    const char* bin = found->driver_file.c_str();
    const char* svc = found->service.c_str();
    if (sent != static_cast<ssize_t>(ncr.size())) {
      process_log().printf(kLogNotable,
                           "BINL Err: %d, Sending NCR OK, VEN:%04X DEV=%04X SvcBinary=%s SvcName=%s OriSrc=%s",
                           error, found->vendor, found->device, bin, svc, ori);
      return;
    }
    process_log().printf(kLogNotable,
                         "BINL Inf: Net driver found, VEN=%04X DEV=%04X SvcBinary=%s SvcName=%s OriSrc=%s",
                         found->vendor, found->device, bin, svc, ori);
    console_note(address, "NCR",
                 strprintf("VEN=%04X DEV=%04X SvcBinary=%s SvcName=%s", found->vendor, found->device, bin, svc));
    return;
  }
  const auto ncr = build_negative_ncr();
  const ssize_t sent = ::sendto(r.socket.get(), ncr.data(), ncr.size(), 0, to, sizeof r.from);
  const int error = errno;
  if (sent != static_cast<ssize_t>(ncr.size())) {
    process_log().printf(kLogNotable, "BINL Err: %d, Sending NCR KO, VEN=%04X DEV=%04X OriSrc=%s", error,
                         q.vendor, q.device, ori);
    return;
  }
  process_log().printf(kLogNotable, "BINL Err: Net driver not found, VEN=%04X DEV=%04X OriSrc=%s", q.vendor,
                       q.device, ori);
  console_note(address, "NCR KO", strprintf("VEN=%04X DEV=%04X -Net driver not found-", q.vendor, q.device));
}

// Joins the threads that said they are done (each only has its return left).
void reap_locked(Shared& s) {
  // Caller holds s.mu. Every handle in ended belongs to a thread already past its last lock, so
  // each join returns promptly; live drops by the number joined.
  for (pthread_t t : s.ended) ::pthread_join(t, nullptr);
  s.live -= static_cast<int>(s.ended.size());
  s.ended.clear();
}

// The inner scope destroys the Request before the thread reports itself ended. Its database
// reference and socket are then gone, so a release that sees every thread ended holds the last
// reference itself.
void* answer_thread(void* arg) {
  {
    std::unique_ptr<Request> r(static_cast<Request*>(arg));
    try {
      answer_request(*r);
    } catch (const std::exception&) {
      // Memory ran short: the client asks again.
    }
  }
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  // The thread cannot join itself; its handle waits for the next reap_locked, from an offer or a
  // release.
  s.ended.push_back(::pthread_self());
  s.idle.notify_all();
  return nullptr;
}

}  // namespace

// Scans WIA_RIS below root and builds into a local table, assigned to *db only when every asset
// loaded. Any failure leaves *db untouched. It skips non-directories, names starting "off_" (any
// case) and names with a space or '?'. A directory without the asset file is skipped too. One
// unreadable asset file aborts the whole build with -4.
int build_driver_database(const std::string& root, const std::string& computer, int ris_count,
                          DriverDatabase* db) {
  if (ris_count > kMaxDriverAssets) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, WIA_RIS have more than 50 active installation assets");
    return -1;
  }
  // A count of zero or less fails with -1 and no log line, unlike the count above 50.
  if (ris_count <= 0) return -1;
  try {
    DriverDatabase out;
    // reserve can throw bad_alloc, which the catch below turns into -2.
    out.assets.reserve(kMaxDriverAssets);
    const std::string class_dir = below(root, "WIA_RIS");
    for (const auto& e : find_entries(class_dir)) {
      if (out.assets.size() >= static_cast<size_t>(kMaxDriverAssets)) break;
      if (!e.directory() || istarts_with(e.name, "off_")) continue;
      if (e.name.find(' ') != std::string::npos || e.name.find('?') != std::string::npos) continue;
      const std::string head_dir = class_dir + "/" + e.name;
      const std::string file = below(head_dir, std::string(kQuiloDirName) + "\\" + kAssetFileName);
      if (!file_exists(file)) continue;
      DriverAsset a;
      // With computer "SRV" and head "XP" the key is \\SRV\WIA_RIS_SHARE\WIA_RIS\XP, the string
      // find_driver compares with the query's OriSrc.
      a.key = "\\\\" + computer + "\\WIA_RIS_SHARE\\WIA_RIS\\" + e.name;
      a.asset_path = head_dir;
      if (const int r = load_image(file, &a.image); r != 0) return r;
      a.platform_dir = platform_directory(head_dir);
      out.assets.push_back(std::move(a));
    }
    *db = std::move(out);
  } catch (const std::bad_alloc&) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't allocate memory");
    return -2;
  }
  return 0;
}

// The unlocked existence check is the fast path. Otherwise the thread waits until no other thread
// has dest busy, marks it, and works outside the lock. Then it unmarks it and wakes all waiters.
// Any exception becomes -1, so the busy mark is always erased.
int provide_driver_file(const DriverAsset& asset, const std::string& driver_file,
                        const CabinetExtractor& extract) {
  if (!plain_file_name(driver_file)) {
    process_log().printf(kLogNotable, "BINL Err: Finding Driver: %s from WIA_RIS: %s", driver_file.c_str(),
                         asset.asset_path.c_str());
    return -1;
  }
  const std::string dest = below(asset.asset_path, "I386\\" + driver_file);
  if (file_exists(dest)) return 0;
  Providing& p = providing();
  {
    std::unique_lock lock(p.mu);
    // Only threads after the same dest block each other; different drivers are provided at once.
    p.done.wait(lock, [&] { return p.busy.count(dest) == 0; });
    p.busy.insert(dest);
  }
  int r = -1;
  try {
    r = provide_unguarded(asset, driver_file, dest, extract);
  } catch (const std::exception&) {
    r = -1;
  }
  {
    std::lock_guard lock(p.mu);
    p.busy.erase(dest);
  }
  // Every waiter wakes and tests its own dest again; those waiting on other paths go back to
  // sleep.
  p.done.notify_all();
  if (r != 0)
    process_log().printf(kLogNotable, "BINL Err: Finding Driver: %s from WIA_RIS: %s", driver_file.c_str(),
                         asset.asset_path.c_str());
  return r;
}

// The first asset in scan order whose key matches OriSrc over compare_length is used; later
// matches are ignored. A record whose driver file cannot be provided gives nullopt, so the client
// gets the negative NCR.
std::optional<DriverRecord> find_driver(const DriverDatabase& db, const NcqRequest& q,
                                        const KeepGoing& keep_going, const CabinetExtractor& extract) {
  const DriverAsset* asset = nullptr;
  for (const auto& a : db.assets)
    if (ori_src_matches(a.key, q.ori_src, q.compare_length)) {
      asset = &a;
      break;
    }
  if (!asset) {
    process_log().printf(kLogNotable, "BINL Err: Matching WIA_RIS data not found, VEN=%04X DEV=%04X OriSrc=%s",
                         q.vendor, q.device, q.ori_src.c_str());
    return std::nullopt;
  }
  auto rec = find_driver_record(asset->image, q.vendor, q.device, keep_going);
  if (!rec || provide_driver_file(*asset, rec->driver_file, extract) != 0) return std::nullopt;
  return rec;
}

int live_answer_threads() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  // Threads that reported themselves ended but are not joined yet are not counted.
  return s.live - static_cast<int>(s.ended.size());
}

// Builds into a fresh object and publishes it under the lock only on success, so a failure keeps
// the database already loaded. Running answers keep whatever they took.
int load_driver_database(const std::string& root, const std::string& computer, int ris_count) {
  std::shared_ptr<DriverDatabase> db;
  try {
    db = std::make_shared<DriverDatabase>();
  } catch (const std::bad_alloc&) {
    process_log().printf(kLogNotable, "BINL Err: ABORT, Couldn't allocate memory");
    return -2;
  }
  const int r = build_driver_database(root, computer, ris_count, db.get());
  if (r != 0) return r;
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.db = std::move(db);
  return 0;
}

// Takes the database out first, so an offer arriving now sees none and starts no thread. It then
// waits up to kReleaseWait for the running answers and joins those that ended. Threads still
// running stay counted in live and keep their own references.
void release_driver_database() {
  Shared& s = shared();
  std::shared_ptr<const DriverDatabase> old;
  int still = 0;
  {
    std::unique_lock lock(s.mu);
    old = std::move(s.db);
    // Every started thread has ended once the ended list is as long as live.
    s.idle.wait_for(lock, kReleaseWait, [&] { return s.ended.size() == static_cast<size_t>(s.live); });
    reap_locked(s);
    still = s.live;
  }
  if (still > 0)
    process_log().printf(kLogNotable, "BINL Warn: %d NCQ answers still running at the end", still);
  old.reset();  // the last answer still running frees it otherwise
}

namespace {

// Returns true when the datagram is consumed. Only a datagram that is neither NCQ nor NCR is left
// to the proxyDHCP code. NCQs arriving while BINL is stopped or the ready flag is nonzero are
// swallowed, and so are malformed ones, which are logged at minor level.
bool offer_unguarded(int socket, const uint8_t* data, size_t length, const sockaddr_in& from) {
  if (length == 0) {
    process_log().printf(kLogMinor, "BINL Err: Recv message length = 0 ");
    // An empty datagram holds the proxyDHCP thread for 500 ms while that service runs.
    if (service_running(kSlotPdhcp)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
  }
  const std::span<const uint8_t> datagram(data, length);
  const auto kind = binl_message_kind(datagram);
  // NCR datagrams are consumed without an answer.
  if (kind == BinlMessageKind::kNcr) return true;
  if (kind != BinlMessageKind::kNcq) return false;
  if (!service_running(kSlotBinl) || binl_ready_flag().load() != 0) return true;
  NcqRequest q;
  switch (parse_ncq(datagram, &q)) {
    case NcqStatus::kOk:
      break;
    case NcqStatus::kTooLong:
      process_log().printf(kLogMinor, "BINL Err: NCQ of %d bytes from %s dropped (more than %d)",
                           static_cast<int>(length), ipv4_text(from.sin_addr.s_addr).c_str(),
                           static_cast<int>(kNcqMaxLength));
      return true;
    default:
      process_log().printf(kLogMinor, "BINL Err: NCQ of %d bytes from %s dropped (truncated)",
                           static_cast<int>(length), ipv4_text(from.sin_addr.s_addr).c_str());
      return true;
  }
  Shared& s = shared();
  std::unique_ptr<Request> r;
  {
    std::lock_guard lock(s.mu);
    // Checked again under the lock: a release may have taken the database since the check above.
    if (!s.db || binl_ready_flag().load() != 0) return true;
    // Reaping first frees the slots of finished threads before the cap is tested.
    reap_locked(s);
    if (s.live >= kMaxAnswerThreads) {
      if (!s.saturated)
        process_log().printf(kLogNotable, "BINL Warn: %d NCQ answers running, NCQ from %s dropped",
                             kMaxAnswerThreads, ipv4_text(from.sin_addr.s_addr).c_str());
      s.saturated = true;
      return true;
    }
    s.saturated = false;
    r = std::make_unique<Request>();
    r->db = s.db;
    // The slot is counted under the lock before the thread exists, so concurrent offers cannot
    // pass kMaxAnswerThreads; a failed start below gives it back.
    ++s.live;
  }
  r->socket.reset(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  r->from = from;
  r->query = std::move(q);
  pthread_t t;
  // When the dup or the thread start fails, the Request is freed and the slot returned; the NCQ is
  // dropped yet still reported consumed.
  if (!r->socket || !start_thread(&t, answer_thread, r.get(), kAnswerStack)) {
    r.reset();
    std::lock_guard lock(s.mu);
    --s.live;
    return true;
  }
  r.release();  // the thread owns it now
  return true;
}

}  // namespace

// Any std::exception thrown while taking the datagram yields true, so proxyDHCP never handles a
// BINL datagram itself.
bool offer_binl_datagram(int socket, const uint8_t* data, size_t length, const sockaddr_in& from) {
  try {
    return offer_unguarded(socket, data, length, from);
  } catch (const std::exception&) {
    return true;  // an NCQ that could not be taken is dropped like one beyond the cap
  }
}

}  // namespace quilo::binl
