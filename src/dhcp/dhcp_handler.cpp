/*
 * Screens, decides and builds answers to DHCP and proxyDHCP requests, editing the request buffer
 * in place. screen_request or screen_pdhcp_request filters a datagram first. decide_dhcp then
 * classifies it and dispatches by message type to offer, acknowledge, decline or release steps
 * that work on the shared lease pool and set op, ciaddr and yiaddr. finish_dhcp builds the decided
 * answer and dumps the pool. With the ping probe on, a DISCOVER first yields a kProbe decision,
 * and the same message is decided again with the probe's outcome, as handle_dhcp loops.
 * handle_pdhcp answers PXE clients on ports 67 and 4011 without touching the pool.
 */
#include "dhcp/dhcp_handler.h"

#include <algorithm>
#include <cstring>

#include "dhcp/dhcp_packet.h"
#include "records/dhcp_validators.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace quilo::dhcp {
namespace {

std::string mac_of(std::span<const uint8_t> msg, const VendorTable* vendors) {
  return format_mac(read_chaddr(msg).bytes, vendors);
}

// Reads ciaddr as the client sent it, before any option 50 is copied there. Uses one of three
// forms: no class id, PXE with its architecture and iPXE marker, or the raw class id text.
void log_receipt(const char* tag, std::span<const uint8_t> msg, const Classification& c,
                 const VendorTable* vendors) {
  std::string ip = ipv4_text(read_address(msg, kOffCiaddr));
  std::string mac = mac_of(msg, vendors);
  const char* type = message_type_name(c.message_type);
  if (!c.has_class_id)
    process_log().printf(kLogMinor, "%s Inf: Rcvd %s from IP %s, MAC %s", tag, type, ip.c_str(),
                         mac.c_str());
  else if (c.pxe)
    process_log().printf(kLogMinor, "%s Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\", Arch %s%s",
                         tag, type, ip.c_str(), mac.c_str(), "PXEClient", arch_name(c.arch),
                         c.ipxe ? ", iPXE/gPXE" : "");
  else
    process_log().printf(kLogMinor, "%s Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\"", tag, type,
                         ip.c_str(), mac.c_str(), c.class_id);
}

// Copies option 50 into ciaddr when present; true when it was.
bool take_requested(std::span<uint8_t> msg) {
  // Only a four-byte option 50 counts; any other length leaves ciaddr untouched. Later reads of
  // ciaddr in the same request see the requested address, and offer_address's second pass relies
  // on that.
  auto o = find_option(msg, 50);
  if (!o || o->length != 4) return false;
  write_address(msg, kOffCiaddr, read_address(msg, o->offset));
  return true;
}

// Ends sname and file inside their fields; returns sname's text.
std::string_view end_name_fields(std::span<uint8_t> msg) {
  // Zeroing the last byte of each field keeps their texts ending inside the field even when a
  // client fills it completely. This changes the message itself.
  write_u8(msg, kOffSname + kSnameSize - 1, 0);
  write_u8(msg, kOffFile + kFileSize - 1, 0);
  std::span<const uint8_t> field = ByteReader(msg).sub(kOffSname, kSnameSize);
  // An empty field gives an empty name, which both screening functions take as not addressed to
  // another host.
  if (field.empty()) return {};
  const char* text = reinterpret_cast<const char*>(field.data());
  return std::string_view(text, strnlen(text, field.size()));
}

// Unlike take_requested, this leaves ciaddr alone. take_decline needs the requested address before
// ciaddr is overwritten.
std::optional<uint32_t> option50(std::span<const uint8_t> msg) {
  auto o = find_option(msg, 50);
  if (!o || o->length != 4) return std::nullopt;
  return read_address(msg, o->offset);
}

}  // namespace

std::optional<uint32_t> static_lease_for(const DhcpSettingsRecord& rec, const uint8_t* mac) {
  // Static leases apply only when proc_static_leases is nonzero; the first matching slot wins.
  if (!rec.proc_static_leases) return std::nullopt;
  for (const auto& s : rec.static_leases) {
    // A slot whose first four MAC bytes are all zero counts as empty, so it can never match any
    // MAC.
    if (!(s.mac[0] | s.mac[1] | s.mac[2] | s.mac[3])) continue;
    if (std::memcmp(s.mac, mac, 6) == 0) return s.address;
  }
  return std::nullopt;
}

Destination answer_destination(std::span<const uint8_t> msg) {
  uint32_t ci = read_address(msg, kOffCiaddr), gi = read_address(msg, kOffGiaddr),
           yi = read_address(msg, kOffYiaddr);
  if (ci) return {ci, 68};
  if (gi) return {gi, 67};
  if (read_u8(msg, kOffFlags) & 0x80) return {0xFFFFFFFFu, 68};
  if (yi) return {yi, 68};
  return {0xFFFFFFFFu, 68};
}

// sname is ended first so the comparison cannot read past its field. Only op 1 requests pass.
bool screen_pdhcp_request(std::span<uint8_t> msg, const std::string& host_name, int thread_id) {
  std::string_view sname = end_name_fields(msg);
  if (!sname.empty() && host_name != sname) {
    process_log().printf(kLogSummary, "PDHCP Inf: Packet addressed to %.*s",
                         static_cast<int>(sname.size()), sname.data());
    return false;
  }
  if (uint8_t op = read_u8(msg, kOffOp); op != 1) {
    process_log().printf(kLogSummary, "PDHCP Inf: %d Request %d not processed", thread_id, op);
    return false;
  }
  return true;
}

// In proxy mode, rejections for host name, op and own interface are silent. List rejections are
// still logged, with the P prefix.
bool screen_request(std::span<uint8_t> msg, const ScreenEnv& env) {
  const char* p = env.proxy_mode ? "P" : "";
  std::string_view sname = end_name_fields(msg);
  if (!sname.empty() && env.host_name != sname) {
    if (!env.proxy_mode)
      process_log().printf(kLogSummary, "DHCP Inf: Packet addressed to %.*s",
                           static_cast<int>(sname.size()), sname.data());
    return false;
  }
  if (uint8_t op = read_u8(msg, kOffOp); op != 1) {
    if (!env.proxy_mode)
      process_log().printf(kLogSummary, "DHCP Inf: %d Request %d not processed", env.thread_id, op);
    return false;
  }
  const Chaddr chaddr = read_chaddr(msg);
  const uint8_t* mac = chaddr.bytes;
  std::string text = format_mac(mac, env.vendors);
  // Requests carrying one of this host's own interface MACs are dropped.
  for (const auto& own : env.own_macs) {
    if (std::memcmp(own.data(), mac, 6) == 0) {
      if (!env.proxy_mode)
        process_log().printf(
            kLogSummary, "DHCP Inf: Quilo's own interface MAC %s : ignoring request", text.c_str());
      return false;
    }
  }
  // A black list drops listed MACs and a white list drops unlisted ones; any other mode lets every
  // MAC through.
  if (env.list) {
    if (env.list->mode == kListBlack && env.list->listed(mac)) {
      process_log().printf(kLogSummary, "%sDHCP Inf: In Black list MAC %s : ignoring request", p,
                           text.c_str());
      return false;
    }
    if (env.list->mode == kListWhite && !env.list->listed(mac)) {
      process_log().printf(kLogSummary, "%sDHCP Inf: Not in While list MAC %s : ignoring request",
                           p, text.c_str());
      return false;
    }
  }
  if (env.record) {
    // Mode 1 treats the record's filters as a reject list and mode 2 as an accept list; any other
    // value skips them. Once any is true, the short circuit stops calling mac_filter_matches.
    int mode = env.record->proc_mac_filter;
    if (mode == 1 || mode == 2) {
      bool any = false;
      for (const auto& f : env.record->mac_filters) any = any || mac_filter_matches(f, mac);
      if (mode == 1 && any) {
        process_log().printf(kLogSummary, "%sDHCP Inf: In reject list MAC %s : ignoring request", p,
                             text.c_str());
        return false;
      }
      if (mode == 2 && !any) {
        process_log().printf(kLogSummary,
                             "%sDHCP Inf: Not in accept list MAC %s : ignoring request", p,
                             text.c_str());
        return false;
      }
    }
  }
  return true;
}

// Sixteen is the chaddr field's size; a length of 0 or above 16 cannot name a client.
bool hlen_valid(std::span<const uint8_t> msg) {
  uint8_t hlen = read_u8(msg, kOffHlen);
  return hlen >= 1 && hlen <= 16;
}

// Leases the declined address to the answering host's MAC with a fixed start time. A lease never
// offered is marked offered first. Nothing is logged when allocation fails.
void add_declined_owner(LeasePool& pool, uint32_t declined, const Mac6& owner) {
  if (Lease* l = pool.allocate(kDhcpDecline, declined, owner.data(), 6)) {
    if (l->initial_offer == 0) pool.mark_offered(l);
    pool.set_start_time(l, kFixedLeaseStart);
    process_log().printf(kLogMinor, "DHCP Inf: Added lease for existing address %s",
                         ipv4_text(declined).c_str());
  }
}

namespace {

// One request as the DHCP handler's steps see it.
struct DhcpRequest {
  // Holds references to the caller's message, environment, classification and MAC text, so it must
  // not outlive the decide_dhcp call that builds it.
  std::span<uint8_t> msg;
  HandlerEnv& env;
  const Classification& c;
  const uint8_t* mac;  // chaddr
  int hlen;
  const std::string& mac_text;
};

// Only op is set to 2 here. The answer body is built later by finish_dhcp from answer_type and
// slot.
DhcpDecision answer_with(const DhcpRequest& q, DhcpMessageType type) {
  write_u8(q.msg, kOffOp, 2);
  DhcpDecision d;
  d.kind = DhcpDecision::Kind::kAnswer;
  d.answer_type = type;
  d.slot = q.c.slot;
  return d;
}

// kind stays kNone; the refused flag alone makes finish_dhcp skip the build and the lease dump.
DhcpDecision refused() {
  DhcpDecision d;
  d.refused = true;
  return d;
}

// DISCOVER and BOOTP requests: the static lease, else an address from the pool (the requested
// one when it can be had); answered with an OFFER. With the ping probe on, a DISCOVER's address
// is probed first: the decision asks for it, and the outcome comes back in probed.
DhcpDecision offer_address(const DhcpRequest& q, const ProbeOutcome* probed) {
  DhcpSettingsRecord& rec = *q.env.record;
  LeasePool& pool = *q.env.pool;
  Lease* l = nullptr;
  int round = 0;
  bool settled = false;  // the probe's outcome came back and the address is the client's
  // First pass, with no probe outcome yet.
  if (!probed) {
    const BootFileEntry& bf = rec.boot_files[q.c.slot];
    // With the BINL add-on, a PXE client whose slot has no existing boot file is refused before
    // any address is taken.
    if (q.env.answer.binl_enabled && q.c.pxe && !bf.exists) {
      process_log().printf(
          kLogMinor, "DHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]",
          q.mac_text.c_str(), arch_name(q.c.arch), q.c.ipxe ? ", iPXE/gPXE" : "", bf.name);
      return refused();
    }
    // A static lease is offered at once: no pool lease and no probe.
    if (auto s = static_lease_for(rec, q.mac)) {
      process_log().printf(kLogFailure, "DHCP Inf: %s statically assigned to address %s",
                           q.mac_text.c_str(), ipv4_text(*s).c_str());
      write_address(q.msg, kOffYiaddr, *s);
      return answer_with(q, kDhcpOffer);
    }
    if (take_requested(q.msg))
      process_log().printf(kLogMinor, "DHCP Inf: Address %s has been REQUESTED",
                           ipv4_text(read_address(q.msg, kOffCiaddr)).c_str());
    // ciaddr here is either the client's own or the option 50 address just copied in.
    l = pool.allocate(q.c.message_type, read_address(q.msg, kOffCiaddr), q.mac, q.hlen);
  } else {
    // Second pass: a non-null lease means the probed address is now the client's. Example: an
    // outcome for round 0 gives round 1, and a fresh allocation is tried only while round stays
    // within probe_rounds(). Past that, l stays null and the request is refused.
    l = pool.settle_probe(probed->address, q.mac, q.hlen, probed->silent);
    settled = l != nullptr;
    round = probed->round + 1;
    // Another address: ciaddr holds the requested one since the first decision.
    if (!settled && round <= pool.probe_rounds())
      l = pool.allocate(q.c.message_type, read_address(q.msg, kOffCiaddr), q.mac, q.hlen);
  }
  if (!l) {
    process_log().printf(
        kLogNotable,
        "DHCP Err: No more addresses or address previously allocated by another server");
    return refused();
  }
  // Only a DISCOVER with the ping probe on is probed; BOOTP is offered directly. A settled address
  // is not probed again, but a newly allocated one is probed with the new round.
  if (!settled && q.c.message_type == kDhcpDiscover && q.env.ping_on) {
    DhcpDecision d;
    d.kind = DhcpDecision::Kind::kProbe;
    d.probe = l->address;
    d.probe_round = round;
    return d;
  }
  write_address(q.msg, kOffYiaddr, l->address);
  process_log().printf(kLogSummary, "DHCP Inf: Address %s is being OFFERED",
                       ipv4_text(l->address).c_str());
  // A BOOTP client never sends a REQUEST, so its lease gets a fixed start time here.
  if (q.c.message_type == kBootp) pool.set_start_time(l, kFixedLeaseStart);
  return answer_with(q, kDhcpOffer);
}

// REQUEST: the static lease, else the requested address when the client holds a lease and the
// address is in the pool and not another client's; answered with an ACK.
DhcpDecision acknowledge_request(const DhcpRequest& q) {
  LeasePool& pool = *q.env.pool;
  // A static lease is ACKed without consulting the pool.
  if (auto s = static_lease_for(*q.env.record, q.mac)) {
    write_address(q.msg, kOffYiaddr, *s);
    return answer_with(q, kDhcpAck);
  }
  // A client with no pool lease (never offered one) is refused.
  if (!pool.find_by_mac(q.mac, q.hlen)) return refused();
  take_requested(q.msg);
  uint32_t ci = read_address(q.msg, kOffCiaddr);
  bool expired = false;
  Lease* holder = pool.find_by_address(ci, &expired);
  // Refused when the address is outside the pool or held, unexpired, by another MAC. An expired
  // holder's address may be taken.
  if (!pool.in_pool(ci) || (holder && !expired && std::memcmp(holder->mac, q.mac, 6) != 0)) {
    process_log().printf(
        kLogMinor, "DHCP Err: Requested address %s not allocated; not in pool or already in use",
        ipv4_text(ci).c_str());
    return refused();
  }
  Lease* l = pool.allocate(kDhcpRequest, ci, q.mac, q.hlen);
  if (!l) {
    process_log().printf(
        kLogNotable,
        "DHCP Err: no more addresses or address previously allocated by another server");
    return refused();
  }
  // A lease reached by REQUEST without an earlier offer is marked offered before being
  // acknowledged.
  if (l->initial_offer == 0) pool.mark_offered(l);
  pool.mark_acknowledged(l);
  process_log().printf(kLogMinor, "DHCP Inf: Address %s is being ACKED",
                       ipv4_text(l->address).c_str());
  write_address(q.msg, kOffYiaddr, l->address);
  return answer_with(q, kDhcpAck);
}

// DECLINE: the client's lease of the declined address goes; when another host answers for
// that address, it is kept as leased to that host.
void take_decline(const DhcpRequest& q) {
  LeasePool& pool = *q.env.pool;
  auto req = option50(q.msg);
  // The client's lease is freed only when option 50 names the very address it holds.
  if (Lease* l = pool.find_by_mac(q.mac, q.hlen); l && req && *req == l->address) {
    pool.free(l);
    process_log().printf(kLogMinor, "DHCP Inf: Lease destroyed");
  }
  take_requested(q.msg);
  uint32_t declined = read_address(q.msg, kOffCiaddr);
  // With neither option 50 nor a ciaddr there is no address to check.
  if (!declined) return;
  // arp_later takes precedence over arp; with neither set, the declined address is left as it is.
  if (q.env.arp_later) {
    q.env.arp_later(declined);
    return;
  }
  if (!q.env.arp) return;
  if (auto owner = q.env.arp(declined)) add_declined_owner(pool, declined, *owner);
}

// RELEASE: the client's lease is kept but no longer offered or started.
void take_release(const DhcpRequest& q) {
  LeasePool& pool = *q.env.pool;
  // Releasing keeps the lease entry; a client with no lease is ignored silently.
  if (Lease* l = pool.find_by_mac(q.mac, q.hlen)) {
    pool.release(l);
    process_log().printf(kLogMinor, "DHCP Inf: Lease %s released", q.mac_text.c_str());
  }
}

}  // namespace

DhcpDecision decide_dhcp(std::span<uint8_t> msg, HandlerEnv& env, const ProbeOutcome* probed) {
  // Refreshed on every pass, so the builders never see a stale record pointer.
  env.answer.record = env.record;
  uint32_t yi = read_address(msg, kOffYiaddr);
  // A request already carrying a real yiaddr gets a default decision. It is not refused, so
  // finish_dhcp still dumps the pool.
  if (yi != 0 && yi != 0xFFFFFFFFu) return {};
  // Without a usable hardware address every request would look like a new client.
  if (!hlen_valid(msg)) return {};
  const Classification c = classify_request(msg);
  // A decision after a probe goes on with the same request: its receipt is logged already.
  if (!probed) log_receipt("DHCP", msg, c, env.vendors);
  const Chaddr chaddr = read_chaddr(msg);
  const std::string mac_text = mac_of(msg, env.vendors);
  const DhcpRequest q{msg, env, c, chaddr.bytes, read_u8(msg, kOffHlen), mac_text};

  // DECLINE, RELEASE and other types end in kNone, not refused: no answer, but the pool is dumped.
  switch (c.message_type) {
    case kBootp:
    case kDhcpDiscover:
      return offer_address(q, probed);
    case kDhcpRequest:
      return acknowledge_request(q);
    case kDhcpDecline:
      take_decline(q);
      break;
    case kDhcpRelease:
      take_release(q);
      break;
    default:
      break;
  }
  return {};
}

std::optional<size_t> finish_dhcp(std::span<uint8_t> msg, const DhcpDecision& d, HandlerEnv& env) {
  // A probe decision must be decided again, so nothing is built or dumped for it.
  if (d.refused || d.kind == DhcpDecision::Kind::kProbe) return std::nullopt;
  std::optional<size_t> answer;
  if (d.kind == DhcpDecision::Kind::kAnswer) {
    env.answer.record = env.record;
    answer = build_dhcp_answer(msg, d.answer_type, d.slot, env.answer, env.server.addresses).length;
  }
  // The pool is dumped after every non-refused decision, whether or not an answer was built.
  env.pool->dump();
  return answer;
}

std::optional<size_t> handle_dhcp(std::span<uint8_t> msg, HandlerEnv& env,
                                  const std::function<bool(uint32_t)>& probe) {
  DhcpDecision d = decide_dhcp(msg, env);
  // Without a probe function, every address counts as silent, so the next pass settles it.
  while (d.kind == DhcpDecision::Kind::kProbe) {
    const ProbeOutcome o{d.probe, probe ? probe(d.probe) : true, d.probe_round};
    d = decide_dhcp(msg, env, &o);
  }
  return finish_dhcp(msg, d, env);
}

std::vector<uint8_t> pxe_boot_notice(uint32_t client, const std::string& mac_text,
                                     uint32_t next_server, const char* file) {
  // Field widths 16 + 27 + 16 + 129 sum to the 188 bytes allocated. The file text is capped at 128
  // characters, so its field always keeps a zero byte.
  std::vector<uint8_t> out(188, 0);
  ByteWriter w(out);
  w.fixed_text(ipv4_text(client), 16);
  w.fixed_text(mac_text, 27);
  w.fixed_text(ipv4_text(next_server), 16);
  w.fixed_text(std::string_view(file, strnlen(file, 128)), 129);
  return out;
}

std::optional<size_t> handle_pdhcp(std::span<uint8_t> msg, int port, HandlerEnv& env) {
  DhcpSettingsRecord& rec = *env.record;
  env.answer.record = env.record;
  // A message with the magic cookie but no option 53 is dropped; one without the cookie goes on.
  if (has_magic_cookie(msg) && !find_option(msg, 53)) return std::nullopt;
  Classification c = classify_request(msg);
  log_receipt("PDHCP", msg, c, env.vendors);
  // The receipt is logged even when proxyDHCP is off or the request carries no class id.
  if (!env.pdhcp_enabled || !c.has_class_id) return std::nullopt;
  std::string mac_text = mac_of(msg, env.vendors);
  // A PXE DISCOVER on port 67 gets an OFFER unless the BINL add-on is on and the slot's boot file
  // is missing.
  if (c.message_type == kDhcpDiscover && c.pxe && port == 67) {
    const BootFileEntry& bf = rec.boot_files[c.slot];
    if (!env.answer.binl_enabled || bf.exists) {
      size_t len = build_pdhcp_offer(msg, kDhcpOffer, c.slot, env.answer, env.server.addresses).length;
      process_log().printf(kLogMinor, "PDHCP Inf: Sending DHCPOFFER");
      return len;
    }
    process_log().printf(
        kLogMinor, "PDHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]",
        mac_text.c_str(), arch_name(c.arch), c.ipxe ? ", iPXE/gPXE" : "", bf.name);
    return std::nullopt;
  }
  uint32_t client = read_address(msg, kOffCiaddr);
  // A PXE REQUEST on port 4011 from a client that already has an address gets an ACK. A missing
  // server identifier or next server is only logged; the ACK is still built.
  if (c.message_type == kDhcpRequest && c.pxe && port == 4011 && client != 0) {
    if (env.server.no_server_id)
      process_log().printf(
          kLogNotable,
          "PDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service");
    if (env.server.no_next_server)
      process_log().printf(kLogNotable,
                           "PDHCP Err: Unable to define \"siaddr\"; try binding the service");
    const uint32_t next = env.server.addresses.next_server;
    AnswerResult res = build_pdhcp_ack(msg, kDhcpAck, c.slot, env.answer, env.server.addresses);
    const BootFileEntry& bf = rec.boot_files[c.slot];
    // The log names the slot's boot file when it declares one with a name, else the option-67
    // name.
    bool has_boot = bf.declared && bf.name[0];
    process_log().printf(kLogMinor, "PDHCP Inf: Sending DHCPACK, TFTP [%s]  %s [%s]",
                         ipv4_text(next).c_str(), has_boot ? "bootfile" : "option 67",
                         has_boot ? bf.name : rec.option67[c.slot].name);
    if (env.pxe_notice) {
      // Copied after building, so the notice carries the file field as sent. The zeroed 129-byte
      // buffer ends the 128 copied bytes.
      char file[129] = {};
      ByteReader(msg).copy_at(kOffFile, file, 128);
      env.pxe_notice(pxe_boot_notice(client, mac_text, next, file));
    }
    return res.length;
  }
  // Any other message type, port or missing client address gets no answer.
  return std::nullopt;
}

}  // namespace quilo::dhcp
