// The lease pool: one contiguous address range handed out to clients, leases aged by the
// lease time, optionally kept in the settings file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dhcp/mac_vendors.h"

namespace quilo::dhcp {

struct Lease {
  uint32_t address = 0;       // network order
  uint8_t mac[16] = {};
  int64_t initial_offer = 0;  // seconds since 1970; 0 = none
  int64_t lease_start = 0;    // 0 = offered only
  int store_index = 0;
};

// The suppressed-address marker: an address that answered a ping.
constexpr uint8_t kSuppressedMac[6] = {0x46, 0x46, 0x3A, 0x46, 0x46, 0x3A};
constexpr int64_t kFixedLeaseStart = 1717986918;

// Where persisted leases live (the DHCP section of the settings file).
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  virtual std::optional<std::string> read(const std::string& key) = 0;
  // Stages one value; it reaches stable storage at the next commit.
  virtual void write(const std::string& key, const std::string& value) = 0;
  // Makes every staged value durable. False with the reason when they could not be kept
  // (the staged values are then dropped).
  virtual bool commit(std::string* /*error*/) { return true; }
  // Drops the staged values.
  virtual void discard() {}
  // Returns once pending writes have reached the file.
  virtual void wait_idle() {}
};

// Time text "%02d/%02d/%04d/%02d:%02d:%02d" (local month/day/year/hour:minute:second).
std::string lease_time_text(int64_t t);
// Back to seconds; 0 when it does not convert.
int64_t parse_lease_time(const std::string& text);

class LeasePool {
 public:
  struct Hooks {
    std::function<int64_t()> now;                       // seconds since 1970
    LeaseStore* store = nullptr;                        // used while persist is on
    std::function<void()> wake;                         // after a free
    std::function<void(const char*)> notice_box;        // load: pool too small
    const VendorTable* vendors = nullptr;
  };

  LeasePool() = default;
  explicit LeasePool(Hooks hooks) : hooks_(std::move(hooks)) {}
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  Hooks& hooks() { return hooks_; }

  // Pool start (network order), size, lease time in minutes, persistence.
  void configure(uint32_t pool_start, int pool_size, int lease_minutes, bool persist);
  // New pool size: the lease count is cut to it.
  void resize(int pool_size);
  void clear();

  bool in_pool(uint32_t address) const;
  bool active(const Lease& l) const;

  Lease* allocate(int type, uint32_t requested, const uint8_t* mac, int mac_len);
  // Allocation with the ping probe: probe(address) returns true when the address is silent.
  Lease* allocate_probed(int type, uint32_t requested, const uint8_t* mac, int mac_len,
                         const std::function<bool(uint32_t)>& probe);
  // The probe's outcome for an address allocate() gave the client: its lease when the address
  // stayed silent and is still the client's (other requests may have run during the probe).
  // Else nothing, and an address that answered is suppressed; the caller allocates again, up
  // to probe_rounds() more times.
  Lease* settle_probe(uint32_t address, const uint8_t* mac, int mac_len, bool silent);
  int probe_rounds() const { return pool_size_ + 8; }
  Lease* find_by_address(uint32_t address, bool* expired = nullptr);
  Lease* find_by_mac(const uint8_t* mac, int mac_len);
  Lease* assign(Lease* existing, uint32_t address, const uint8_t* mac, int mac_len);
  void free(Lease* lease);
  void mark_offered(Lease* l);
  void mark_acknowledged(Lease* l);
  void set_start_time(Lease* l, int64_t value);
  void release(Lease* l);

  void load();
  void store_all();

  // Makes the changes since the last commit durable. When they cannot be kept, the table
  // goes back to what stable storage holds and the reason is returned.
  bool commit(std::string* error);
  // True when changes wait for a commit.
  bool uncommitted() const { return !pending_.empty(); }
  // Counts the values written to the store so far (a request that moved it changed leases).
  uint64_t changes() const { return changes_; }

  // Message 103: count, then up to min(count, pool size, 50) entries of 59 bytes.
  std::vector<uint8_t> lease_list_message() const;
  // The lease dump at level 15.
  void dump() const;

  size_t count() const { return by_address_.size(); }
  const Lease& at(size_t i) const { return *by_address_[i]; }
  int pool_size() const { return pool_size_; }
  std::string mac_text(const Lease& l) const;

 private:
  int64_t now() const { return hooks_.now ? hooks_.now() : 0; }
  void sort();
  size_t insert(std::unique_ptr<Lease> owned);
  void store_from(size_t first);
  void write(const std::string& key, const std::string& value);
  void write_field(const Lease& l, const char* field, const std::string& value);
  void write_count();
  uint32_t host(uint32_t a) const;
  void load_from(const std::function<std::string(const std::string&)>& text);

  Hooks hooks_;
  uint32_t pool_start_ = 0;
  int pool_size_ = 0;
  int lease_minutes_ = 2880;
  bool persist_ = false;
  std::vector<std::unique_ptr<Lease>> by_address_;
  std::vector<Lease*> by_mac_;
  // What stable storage holds under each key, so that a full store only writes changes; a
  // value joins it only once its commit succeeded.
  std::unordered_map<std::string, std::string> written_;
  // Values written since the last commit.
  std::unordered_map<std::string, std::string> pending_;
  uint64_t changes_ = 0;
};

}  // namespace quilo::dhcp
