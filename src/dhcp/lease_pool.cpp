/*
 * Keeps leases in two sorted views over the same objects: by_address_ owns them in host-order
 * address order, by_mac_ points at them in order of the first six MAC bytes, and every change
 * removes and reinserts into both. allocate prefers the client's own lease, then the requested
 * address, then the first gap after pool_start_, then a stale lease. With persistence on, changes
 * go through write, which skips unchanged values; commit makes them durable or, on failure,
 * reloads leases from the last committed values.
 */
#include "dhcp/lease_pool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dhcp/dhcp_packet.h"
#include "records/dhcp_validators.h"
#include "platform/bytes.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

constexpr const char kKeyPrefix[] = "DHCP_Lease_";

// Joins prefix, index and field with no separator, so index 3 and field "DHCP_IP" give
// "DHCP_Lease_3DHCP_IP".
std::string key_of(int index, const char* field) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%d%s", kKeyPrefix, index, field);
  return buf;
}

// Only six bytes are compared, so MACs differing after byte six sort as equal.
bool mac_less(const Lease* a, const Lease* b) { return std::memcmp(a->mac, b->mac, 6) < 0; }

}  // namespace

// Local-time text in month/day/year/hour:minute:second form; parse_lease_time reads it back
// through mktime and gives 0 for text that does not match.
std::string lease_time_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (!localtime_r(&tt, &tmv)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d/%02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

int64_t parse_lease_time(const std::string& text) {
  int mo, d, y, h, mi, s;
  if (std::sscanf(text.c_str(), "%d/%d/%d/%d:%d:%d", &mo, &d, &y, &h, &mi, &s) != 6) return 0;
  struct tm tmv {};
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_year = y - 1900;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

uint32_t LeasePool::host(uint32_t a) const { return ntohl(a); }

void LeasePool::configure(uint32_t pool_start, int pool_size, int lease_minutes, bool persist) {
  pool_start_ = pool_start;
  pool_size_ = pool_size < 0 ? 0 : pool_size;
  lease_minutes_ = lease_minutes;
  persist_ = persist;
  if (static_cast<int>(by_address_.size()) > pool_size_) resize(pool_size_);
}

// Truncation keeps the lowest addresses; by_mac_ is rebuilt from the survivors because it would
// still point at the destroyed leases.
void LeasePool::resize(int pool_size) {
  pool_size_ = pool_size < 0 ? 0 : pool_size;
  if (static_cast<int>(by_address_.size()) > pool_size_) {
    by_address_.resize(static_cast<size_t>(pool_size_));
    by_mac_.clear();
    for (auto& l : by_address_) by_mac_.push_back(l.get());
    std::stable_sort(by_mac_.begin(), by_mac_.end(), mac_less);
  }
}

void LeasePool::clear() {
  by_address_.clear();
  by_mac_.clear();
  written_.clear();
  pending_.clear();
  if (hooks_.store) hooks_.store->discard();
}

bool LeasePool::in_pool(uint32_t address) const {
  if (address == 0 || pool_size_ <= 0) return false;
  uint64_t a = host(address), s = host(pool_start_);
  return s <= a && a < s + static_cast<uint64_t>(pool_size_);
}

// lease_start 0 means never acknowledged or released, which is never active.
bool LeasePool::active(const Lease& l) const {
  return l.lease_start != 0 && l.lease_start >= now() - int64_t{lease_minutes_} * 60;
}

void LeasePool::sort() {
  std::stable_sort(by_address_.begin(), by_address_.end(),
                   [this](const auto& a, const auto& b) { return host(a->address) < host(b->address); });
  std::stable_sort(by_mac_.begin(), by_mac_.end(), mac_less);
}

Lease* LeasePool::find_by_address(uint32_t address, bool* expired) {
  uint32_t key = host(address);
  auto it = std::lower_bound(by_address_.begin(), by_address_.end(), key,
                             [this](const auto& l, uint32_t k) { return host(l->address) < k; });
  if (it == by_address_.end() || (*it)->address != address) return nullptr;
  if (expired) *expired = !active(**it);
  return it->get();
}

// Only min(mac_len, 6) bytes are copied into the probe, and six bytes are compared.
Lease* LeasePool::find_by_mac(const uint8_t* mac, int mac_len) {
  Lease probe;
  std::memcpy(probe.mac, mac, static_cast<size_t>(std::clamp(mac_len, 0, 6)));
  auto it = std::lower_bound(by_mac_.begin(), by_mac_.end(), &probe, mac_less);
  if (it == by_mac_.end() || std::memcmp((*it)->mac, probe.mac, 6) != 0) return nullptr;
  return *it;
}

// Reuses existing or creates a lease, giving it the address, up to 16 MAC bytes, a fresh offer
// time and no lease start. Storing restarts at the earlier of the old and new positions, since
// every lease between them changed index.
Lease* LeasePool::assign(Lease* existing, uint32_t address, const uint8_t* mac, int mac_len) {
  std::unique_ptr<Lease> owned;
  Lease* l = existing;
  size_t old_pos = 0;
  if (!l) {
    owned = std::make_unique<Lease>();
    l = owned.get();
  } else {
    // Take it out of both orders; it goes back in at its new place.
    by_mac_.erase(std::find(by_mac_.begin(), by_mac_.end(), l));
    auto it = std::find_if(by_address_.begin(), by_address_.end(),
                           [l](const auto& p) { return p.get() == l; });
    old_pos = static_cast<size_t>(it - by_address_.begin());
    owned = std::move(*it);
    by_address_.erase(it);
  }
  l->address = address;
  std::memset(l->mac, 0, sizeof l->mac);
  std::memcpy(l->mac, mac, static_cast<size_t>(std::clamp(mac_len, 0, 16)));
  l->initial_offer = now();
  l->lease_start = 0;
  size_t pos = insert(std::move(owned));
  if (persist_) {
    if (!existing) write_count();
    store_from(existing ? std::min(old_pos, pos) : pos);
  }
  return l;
}

// upper_bound puts a new lease after any equal address or MAC; the returned index is its place in
// address order.
size_t LeasePool::insert(std::unique_ptr<Lease> owned) {
  Lease* l = owned.get();
  uint32_t key = host(l->address);
  auto at = std::upper_bound(by_address_.begin(), by_address_.end(), key,
                             [this](uint32_t k, const auto& p) { return k < host(p->address); });
  size_t pos = static_cast<size_t>(at - by_address_.begin());
  by_address_.insert(at, std::move(owned));
  by_mac_.insert(std::upper_bound(by_mac_.begin(), by_mac_.end(), l, mac_less), l);
  return pos;
}

// Logs before address and MAC are overwritten. gone keeps the lease alive until this function
// returns, after the count and the indices from its old position on are rewritten; a lease not
// found in by_address_ makes storing restart at 0.
void LeasePool::free(Lease* lease) {
  if (!lease) return;
  process_log().printf(kLogMinor, "DHCP Inf: Freeing lease %s owned by MAC %s",
                       ipv4_text(lease->address).c_str(), mac_text(*lease).c_str());
  lease->address = 0xFFFFFFFFu;
  std::memset(lease->mac, 0, sizeof lease->mac);
  by_mac_.erase(std::remove(by_mac_.begin(), by_mac_.end(), lease), by_mac_.end());
  auto it = std::find_if(by_address_.begin(), by_address_.end(),
                         [lease](const auto& p) { return p.get() == lease; });
  std::unique_ptr<Lease> gone;
  size_t pos = 0;
  if (it != by_address_.end()) {
    pos = static_cast<size_t>(it - by_address_.begin());
    gone = std::move(*it);
    by_address_.erase(it);
  }
  if (persist_) {
    write_count();
    store_from(pos);
  }
  if (hooks_.wake) hooks_.wake();
}

void LeasePool::mark_offered(Lease* l) {
  l->initial_offer = now();
  if (persist_) write_field(*l, "DHCP_InitialOfferTime", lease_time_text(l->initial_offer));
}
void LeasePool::mark_acknowledged(Lease* l) {
  l->lease_start = now();
  if (persist_) write_field(*l, "DHCP_LeaseStartTime", lease_time_text(l->lease_start));
}
void LeasePool::set_start_time(Lease* l, int64_t value) {
  l->lease_start = value;
  if (persist_) write_field(*l, "DHCP_LeaseStartTime", lease_time_text(l->lease_start));
}
void LeasePool::release(Lease* l) {
  l->initial_offer = 0;
  l->lease_start = 0;
  if (persist_) {
    write_field(*l, "DHCP_InitialOfferTime", lease_time_text(0));
    write_field(*l, "DHCP_LeaseStartTime", lease_time_text(0));
  }
}

// Returns null when the client has no lease, the requested address is unusable, the pool is full,
// and no lease is stale enough to reuse. A client asking for a different in-pool address loses its
// current lease first.
Lease* LeasePool::allocate(int, uint32_t requested, const uint8_t* mac, int mac_len) {
  bool r_in_pool = in_pool(requested);
  if (mac_len >= 6) {
    if (Lease* mine = find_by_mac(mac, mac_len)) {
      if (r_in_pool && requested != mine->address) {
        free(mine);
      } else {
        process_log().printf(kLogDetail12, "DHCP Inf: Reply with previously allocated : %s",
                             ipv4_text(mine->address).c_str());
        mark_offered(mine);
        return mine;
      }
    }
  }
  if (r_in_pool) {
    bool expired = false;
    Lease* holder = find_by_address(requested, &expired);
    if (!holder) {
      Lease* l = assign(nullptr, requested, mac, mac_len);
      process_log().printf(kLogDetail12, "DHCP Inf: Reply with requested address : %s",
                           ipv4_text(requested).c_str());
      return l;
    }
    size_t n = static_cast<size_t>(std::clamp(mac_len, 0, 16));
    if (expired || std::memcmp(holder->mac, mac, n) == 0) {
      process_log().printf(kLogMinor, "DHCP Inf: Request for %s granted",
                           ipv4_text(requested).c_str());
      return assign(holder, requested, mac, mac_len);
    }
  }
  if (pool_size_ > 0 && static_cast<int>(by_address_.size()) < pool_size_) {
    // Skips host bytes .255 and .0: from .254 the next candidate is .1 of the following block, and
    // from .255 it is also that .1.
    auto successor = [](uint32_t a) -> uint32_t {
      uint8_t last = static_cast<uint8_t>(a & 0xFF);
      return last == 254 ? a + 3 : last == 255 ? a + 2 : a + 1;
    };
    uint32_t cand = host(pool_start_);
    // Only a run starting exactly at pool_start_ is walked; otherwise pool_start_ itself is taken.
    // Example: start .10 and leases .10, .11, .13 give .12.
    if (!by_address_.empty() && host(by_address_[0]->address) == cand) {
      uint32_t prev = cand;
      for (size_t i = 1; i < by_address_.size(); ++i) {
        uint32_t a = host(by_address_[i]->address);
        if (a != successor(prev)) break;
        prev = a;
      }
      cand = successor(prev);
    }
    uint32_t net = htonl(cand);
    Lease* l = assign(nullptr, net, mac, mac_len);
    process_log().printf(kLogDetail12, "DHCP Inf: Reply with new : %s", ipv4_text(net).c_str());
    return l;
  }
  int64_t t = now();
  for (auto& p : by_address_) {
    Lease* l = p.get();
    // An offer younger than 120 seconds is never reused, acknowledged or not.
    if (l->initial_offer + 120 < t &&
        (l->lease_start == 0 || t > l->lease_start + int64_t{lease_minutes_} * 60)) {
      Lease* r = assign(l, l->address, mac, mac_len);
      process_log().printf(kLogDetail12, "DHCP Inf: Reply with reuse : %s",
                           ipv4_text(r->address).c_str());
      return r;
    }
  }
  return nullptr;
}

Lease* LeasePool::allocate_probed(int type, uint32_t requested, const uint8_t* mac, int mac_len,
                                  const std::function<bool(uint32_t)>& probe) {
  // Each round either returns or marks one more address of the pool; a few more rounds cover
  // addresses that other requests took while a probe was running.
  for (int round = 0; round <= probe_rounds(); ++round) {
    Lease* l = allocate(type, requested, mac, mac_len);
    // Only DISCOVER allocations are probed; other types, a missing probe or a failed allocation
    // return at once.
    if (!l || type != kDhcpDiscover || !probe) return l;
    uint32_t address = l->address;
    if (Lease* offered = settle_probe(address, mac, mac_len, probe(address))) return offered;
  }
  return nullptr;
}

// Returns null if the address no longer belongs to this MAC. An address that answered the probe is
// handed to kSuppressedMac and acknowledged, so it stays active and is not offered for a lease
// period.
Lease* LeasePool::settle_probe(uint32_t address, const uint8_t* mac, int mac_len, bool silent) {
  size_t n = static_cast<size_t>(std::clamp(mac_len, 0, 16));
  Lease* l = find_by_address(address);
  if (!l || std::memcmp(l->mac, mac, n) != 0) return nullptr;
  if (silent) return l;
  process_log().printf(kLogSummary, "DHCP Inf: Suppress pingable address %s",
                       ipv4_text(address).c_str());
  l = assign(l, address, kSuppressedMac, 6);
  mark_acknowledged(l);
  return nullptr;
}

std::string LeasePool::mac_text(const Lease& l) const { return format_mac(l.mac, hooks_.vendors); }

// A value equal to the pending one, or with nothing pending equal to the committed one, stages
// nothing; changes_ counts only writes passed to the store.
void LeasePool::write(const std::string& key, const std::string& value) {
  if (!hooks_.store) return;
  auto p = pending_.find(key);
  if (p != pending_.end()) {
    if (p->second == value) return;
  } else {
    auto it = written_.find(key);
    if (it != written_.end() && it->second == value) return;
  }
  pending_[key] = value;
  ++changes_;
  hooks_.store->write(key, value);
}

void LeasePool::write_field(const Lease& l, const char* field, const std::string& value) {
  write(key_of(l.store_index, field), value);
}

void LeasePool::write_count() { write("DHCP_Lease_NumLeases", std::to_string(by_address_.size())); }

void LeasePool::store_all() {
  if (!persist_) return;
  write_count();
  store_from(0);
}

// Leases before first keep their index and values, so only the rest is written again.
void LeasePool::store_from(size_t first) {
  for (size_t i = first; i < by_address_.size(); ++i) {
    Lease& l = *by_address_[i];
    l.store_index = static_cast<int>(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", l.mac[0], l.mac[1], l.mac[2],
                  l.mac[3], l.mac[4], l.mac[5]);
    write_field(l, "DHCP_MAC", mac);
    write_field(l, "DHCP_IP", ipv4_text(l.address));
    write_field(l, "DHCP_InitialOfferTime", lease_time_text(l.initial_offer));
    write_field(l, "DHCP_LeaseStartTime", lease_time_text(l.lease_start));
  }
}

// clear also discards anything staged in the store, so a reload starts from what the store already
// held.
void LeasePool::load() {
  clear();
  if (!hooks_.store || pool_size_ <= 0) return;
  hooks_.store->wait_idle();
  // Remember what the store holds, so that writing back only touches differences.
  load_from([this](const std::string& k) {
    std::string v = hooks_.store->read(k).value_or("");
    written_[k] = v;
    return v;
  });
}

// written_ is moved out before the rebuild because load_from refills it with what it reads.
bool LeasePool::commit(std::string* error) {
  if (pending_.empty()) return true;
  if (!hooks_.store || hooks_.store->commit(error)) {
    for (auto& [k, v] : pending_) written_[k] = std::move(v);
    pending_.clear();
    return true;
  }
  // Nothing of this group reached the disk: serve from what did.
  pending_.clear();
  auto disk = std::move(written_);
  by_address_.clear();
  by_mac_.clear();
  written_.clear();
  load_from([&disk, this](const std::string& k) {
    auto it = disk.find(k);
    std::string v = it == disk.end() ? "" : it->second;
    written_[k] = v;
    return v;
  });
  // Whatever the reload itself rewrote waits for the next commit.
  return false;
}

void LeasePool::load_from(const std::function<std::string(const std::string&)>& text) {
  // A missing or non-numeric count reads as 0 through atol; a count above the pool size is cut
  // down after one notice.
  long stored = std::atol(text("DHCP_Lease_NumLeases").c_str());
  if (stored < 0) stored = 0;
  if (stored > pool_size_) {
    if (hooks_.notice_box)
      hooks_.notice_box("The pool size is too small for the number of leases, ignoring extra leases");
    stored = pool_size_;
  }
  bool dropped = false;
  // Who holds each address so far: a later claim on a held address is dropped, wherever it
  // stands in the list.
  std::unordered_map<uint32_t, const Lease*> holders;
  for (int n = 0; n < stored; ++n) {
    auto l = std::make_unique<Lease>();
    unsigned m[6] = {};
    std::string mac = text(key_of(n, "DHCP_MAC"));
    // A MAC whose first byte does not parse becomes all zero and is dropped below; a partial parse
    // keeps the parsed bytes with zeros after.
    if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) < 1)
      std::fill(m, m + 6, 0);
    for (int i = 0; i < 6; ++i) l->mac[i] = static_cast<uint8_t>(m[i]);
    l->address = parse_dotted(text(key_of(n, "DHCP_IP"))).value_or(0xFFFFFFFFu);
    l->initial_offer = parse_lease_time(text(key_of(n, "DHCP_InitialOfferTime")));
    l->lease_start = parse_lease_time(text(key_of(n, "DHCP_LeaseStartTime")));
    l->store_index = static_cast<int>(by_address_.size());
    bool zero_mac = std::all_of(l->mac, l->mac + 6, [](uint8_t b) { return b == 0; });
    if (!in_pool(l->address) || zero_mac) {
      dropped = true;
      continue;
    }
    if (auto held = holders.find(l->address); held != holders.end()) {
      process_log().printf(kLogSummary,
                           "DHCP Warn: Stored lease %d dropped: address %s is already held by MAC %s",
                           n, ipv4_text(l->address).c_str(), mac_text(*held->second).c_str());
      dropped = true;
      continue;
    }
    holders.emplace(l->address, l.get());
    by_mac_.push_back(l.get());
    by_address_.push_back(std::move(l));
  }
  sort();
  // Since written_ holds what was just read, rewriting stages only keys whose values changed, such
  // as indices shifted by dropped entries.
  if (persist_) {
    if (dropped) write_count();
    store_all();
  }
}

std::vector<uint8_t> LeasePool::lease_list_message() const {
  // At most 50 leases and no more than the pool size are listed, each in 59 bytes after a
  // four-byte little-endian count: 3 leases make 4 + 177 = 181 bytes.
  size_t n = std::min<size_t>({by_address_.size(), static_cast<size_t>(pool_size_), 50});
  std::vector<uint8_t> out(4 + 59 * n, 0);
  ByteWriter w(out);
  w.u32le(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // Address text (16), MAC text (27), offer and start times (8 each).
    const Lease& l = *by_address_[i];
    w.fixed_text(ipv4_text(l.address), 16);
    // Addresses held by kSuppressedMac show "-" instead of a MAC.
    w.fixed_text(std::memcmp(l.mac, kSuppressedMac, 6) == 0 ? "-" : mac_text(l), 27);
    w.u64le(static_cast<uint64_t>(l.initial_offer));
    w.u64le(static_cast<uint64_t>(l.lease_start));
  }
  return out;
}

void LeasePool::dump() const {
  // Nothing is formatted unless this log level is wanted; Ack or Nak reflects only whether
  // lease_start is set.
  if (!process_log().wants(kLogDetail15)) return;
  int64_t t = now();
  for (size_t i = 0; i < by_address_.size(); ++i) {
    const Lease& l = *by_address_[i];
    process_log().printf(kLogDetail15, "DHCP Inf: Lease %d: IP %s, MAC %s, Age %d sec, %s",
                         static_cast<int>(i), ipv4_text(l.address).c_str(), mac_text(l).c_str(),
                         static_cast<int>(t - l.initial_offer), l.lease_start ? "Ack" : "Nak");
  }
}

}  // namespace quilo::dhcp
