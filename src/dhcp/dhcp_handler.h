// Request handling: the screening every datagram passes on port 67, the DHCP handler and the
// proxyDHCP handler. Pure over their inputs; the service threads supply sockets and state, and
// run the ping probe a decision asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dhcp/dhcp_answer.h"
#include "records/dhcp_settings_record.h"
#include "dhcp/lease_pool.h"
#include "dhcp/mac_filter_list.h"
#include "dhcp/mac_vendors.h"

namespace quilo::dhcp {

struct HandlerEnv {
  DhcpSettingsRecord* record = nullptr;
  LeasePool* pool = nullptr;
  const VendorTable* vendors = nullptr;
  AnswerContext answer;                 // builders' context (record is filled in by the handler)
  // The answer's server fields, chosen by the sender for where the answer goes. The proxyDHCP
  // ACK logs what could not be named.
  ServerChoice server;
  bool ping_on = false;                 // a DISCOVER's address is probed before it is offered
  std::function<std::optional<Mac6>(uint32_t)> arp;  // DECLINE: who answers for the address
  // DECLINE: when set, the declined address is handed to it instead of asked with arp (the
  // service asks later, outside the request, and then calls add_declined_owner).
  std::function<void(uint32_t)> arp_later;
  bool pdhcp_enabled = false;
  std::function<void(const std::vector<uint8_t>&)> pxe_notice;  // message 114 (188 bytes)
};

// Static lease for the first six chaddr bytes, when static leases are on.
std::optional<uint32_t> static_lease_for(const DhcpSettingsRecord& rec, const uint8_t* mac);

// Who gets the answer, from the request as received.
struct Destination {
  uint32_t address;  // network order
  uint16_t port;
};
Destination answer_destination(std::span<const uint8_t> msg);

// Screening of the DHCP thread (host name, op, own interface, MAC lists). Returns true when the
// request goes on to the handler. prefix is "P" in proxyDHCP mode.
struct ScreenEnv {
  std::string host_name;                  // cut at the first '.', at most 63 characters
  std::vector<Mac6> own_macs;
  const MacFilterList* list = nullptr;
  const DhcpSettingsRecord* record = nullptr;
  const VendorTable* vendors = nullptr;
  bool proxy_mode = false;
  int thread_id = 0;
};
bool screen_request(std::span<uint8_t> msg, const ScreenEnv& env);
// The proxyDHCP thread's checks (host name, op).
bool screen_pdhcp_request(std::span<uint8_t> msg, const std::string& host_name, int thread_id);

// A hardware address length a request may carry (1 to 16); others are dropped.
bool hlen_valid(std::span<const uint8_t> msg);

// The address a DECLINE named is answered for by owner: kept as leased to that host.
void add_declined_owner(LeasePool& pool, uint32_t declined, const Mac6& owner);

// What deciding a DHCP request came to: an answer to build (op and yiaddr are set in the
// message), nothing, or an address to probe before it is offered. A refused request skips the
// lease dump.
struct DhcpDecision {
  enum class Kind : uint8_t { kNone, kAnswer, kProbe };
  Kind kind = Kind::kNone;
  bool refused = false;
  int answer_type = 0;     // kAnswer: kDhcpOffer or kDhcpAck
  int slot = 0;            // kAnswer: the boot-file slot
  uint32_t probe = 0;      // kProbe: the address (network order)
  int probe_round = 0;     // kProbe: handed back with the outcome
};

// The ping probe's outcome for a kProbe decision.
struct ProbeOutcome {
  uint32_t address = 0;
  bool silent = false;     // no host answered: the address can be offered
  int round = 0;           // the decision's probe_round
};

// Decides a DHCP request over the lease pool. After a kProbe decision the caller probes the
// address (outside its lock: other requests may run meanwhile) and decides the same message
// again with the outcome; that goes on where the first decision stopped.
DhcpDecision decide_dhcp(std::span<uint8_t> msg, HandlerEnv& env,
                         const ProbeOutcome* probed = nullptr);
// Builds the decided answer with env.server's addresses and dumps the leases (unless the
// request was refused). The answer's length, or nothing.
std::optional<size_t> finish_dhcp(std::span<uint8_t> msg, const DhcpDecision& d, HandlerEnv& env);

// Handlers: the answer's length, or nothing. handle_dhcp decides with probe (absent: every
// address is silent) answering the probes, then finishes.
std::optional<size_t> handle_dhcp(std::span<uint8_t> msg, HandlerEnv& env,
                                  const std::function<bool(uint32_t)>& probe = {});
std::optional<size_t> handle_pdhcp(std::span<uint8_t> msg, int port, HandlerEnv& env);

// Message 114: client address, MAC text, next server, boot file (188 bytes).
std::vector<uint8_t> pxe_boot_notice(uint32_t client, const std::string& mac_text,
                                     uint32_t next_server, const char* file);

}  // namespace quilo::dhcp
