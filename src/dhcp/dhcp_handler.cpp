#include "dhcp/dhcp_handler.h"

#include <algorithm>
#include <cstring>

#include "dhcp/byte_io.h"
#include "dhcp/dhcp_log.h"
#include "dhcp/dhcp_packet.h"
#include "dhcp/dhcp_validators.h"

namespace quilo::dhcp {
namespace {

std::string mac_of(std::span<const uint8_t> msg, const VendorTable* vendors) {
  uint8_t mac[6] = {};
  ByteReader(msg).copy(kOffChaddr, mac, 6);
  return format_mac(mac, vendors);
}

void log_receipt(const char* tag, std::span<const uint8_t> msg, const Classification& c,
                 const VendorTable* vendors) {
  ByteReader r(msg);
  std::string ip = dotted(r.raw32(kOffCiaddr));
  std::string mac = mac_of(msg, vendors);
  const char* type = message_type_name(c.message_type);
  if (!c.has_class_id)
    dhcp_log(5, "%s Inf: Rcvd %s from IP %s, MAC %s", tag, type, ip.c_str(), mac.c_str());
  else if (c.pxe)
    dhcp_log(5, "%s Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\", Arch %s%s", tag, type,
             ip.c_str(), mac.c_str(), "PXEClient", arch_name(c.arch), c.ipxe ? ", iPXE/gPXE" : "");
  else
    dhcp_log(5, "%s Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\"", tag, type, ip.c_str(),
             mac.c_str(), c.class_id);
}

void put32(std::span<uint8_t> msg, size_t off, uint32_t v) { ByteWriter(msg).put_at(off, &v, 4); }

// Copies option 50 into ciaddr when present; true when it was.
bool take_requested(std::span<uint8_t> msg) {
  auto o = find_option(msg, 50);
  if (!o || o->length != 4) return false;
  uint32_t a = ByteReader(msg).raw32(o->offset);
  put32(msg, kOffCiaddr, a);
  return true;
}

std::optional<uint32_t> option50(std::span<const uint8_t> msg) {
  auto o = find_option(msg, 50);
  if (!o || o->length != 4) return std::nullopt;
  return ByteReader(msg).raw32(o->offset);
}

}  // namespace

std::optional<uint32_t> static_lease_for(const DhcpSettingsRecord& rec, const uint8_t* mac) {
  if (!rec.proc_static_leases) return std::nullopt;
  for (const auto& s : rec.static_leases) {
    if (!(s.mac[0] | s.mac[1] | s.mac[2] | s.mac[3])) continue;
    if (std::memcmp(s.mac, mac, 6) == 0) return s.address;
  }
  return std::nullopt;
}

Destination answer_destination(std::span<const uint8_t> msg) {
  ByteReader r(msg);
  uint32_t ci = r.raw32(kOffCiaddr), gi = r.raw32(kOffGiaddr), yi = r.raw32(kOffYiaddr);
  if (ci) return {ci, 68};
  if (gi) return {gi, 67};
  if (r.u8(kOffFlags) & 0x80) return {0xFFFFFFFFu, 68};
  if (yi) return {yi, 68};
  return {0xFFFFFFFFu, 68};
}

bool screen_pdhcp_request(std::span<uint8_t> msg, const std::string& host_name, int thread_id) {
  // sname and file must end inside their fields.
  msg[kOffSname + kSnameSize - 1] = 0;
  msg[kOffFile + kFileSize - 1] = 0;
  const char* sname = reinterpret_cast<const char*>(msg.data() + kOffSname);
  if (sname[0] && host_name != sname) {
    dhcp_log(2, "PDHCP Inf: Packet addressed to %s", sname);
    return false;
  }
  if (msg[kOffOp] != 1) {
    dhcp_log(2, "PDHCP Inf: %d Request %d not processed", thread_id, msg[kOffOp]);
    return false;
  }
  return true;
}

bool screen_request(std::span<uint8_t> msg, const ScreenEnv& env) {
  const char* p = env.proxy_mode ? "P" : "";
  msg[kOffSname + kSnameSize - 1] = 0;
  msg[kOffFile + kFileSize - 1] = 0;
  const char* sname = reinterpret_cast<const char*>(msg.data() + kOffSname);
  if (sname[0] && env.host_name != sname) {
    if (!env.proxy_mode) dhcp_log(2, "DHCP Inf: Packet addressed to %s", sname);
    return false;
  }
  if (msg[kOffOp] != 1) {
    if (!env.proxy_mode) dhcp_log(2, "DHCP Inf: %d Request %d not processed", env.thread_id, msg[kOffOp]);
    return false;
  }
  const uint8_t* mac = msg.data() + kOffChaddr;
  std::string text = format_mac(mac, env.vendors);
  for (const auto& own : env.own_macs) {
    if (std::memcmp(own.data(), mac, 6) == 0) {
      if (!env.proxy_mode)
        dhcp_log(2, "DHCP Inf: Quilo's own interface MAC %s : ignoring request", text.c_str());
      return false;
    }
  }
  if (env.list) {
    if (env.list->mode == kListBlack && env.list->listed(mac)) {
      dhcp_log(2, "%sDHCP Inf: In Black list MAC %s : ignoring request", p, text.c_str());
      return false;
    }
    if (env.list->mode == kListWhite && !env.list->listed(mac)) {
      dhcp_log(2, "%sDHCP Inf: Not in While list MAC %s : ignoring request", p, text.c_str());
      return false;
    }
  }
  if (env.record) {
    int mode = env.record->proc_mac_filter;
    if (mode == 1 || mode == 2) {
      bool any = false;
      for (const auto& f : env.record->mac_filters) any = any || mac_filter_matches(f, mac);
      if (mode == 1 && any) {
        dhcp_log(2, "%sDHCP Inf: In reject list MAC %s : ignoring request", p, text.c_str());
        return false;
      }
      if (mode == 2 && !any) {
        dhcp_log(2, "%sDHCP Inf: Not in accept list MAC %s : ignoring request", p, text.c_str());
        return false;
      }
    }
  }
  return true;
}

std::optional<size_t> handle_dhcp(std::span<uint8_t> msg, HandlerEnv& env) {
  DhcpSettingsRecord& rec = *env.record;
  LeasePool& pool = *env.pool;
  env.answer.record = env.record;
  ByteReader r(msg);
  uint32_t yi = r.raw32(kOffYiaddr);
  if (yi != 0 && yi != 0xFFFFFFFFu) return std::nullopt;
  Classification c = classify_request(msg);
  log_receipt("DHCP", msg, c, env.vendors);
  const uint8_t* mac = msg.data() + kOffChaddr;
  int hlen = msg[kOffHlen];
  std::string mac_text = mac_of(msg, env.vendors);
  std::optional<size_t> answer;

  switch (c.message_type) {
    case 0:
    case 1: {
      const BootFileEntry& bf = rec.boot_files[c.slot];
      if (env.answer.binl_enabled && c.pxe && !bf.exists) {
        dhcp_log(5, "DHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]",
                 mac_text.c_str(), arch_name(c.arch), c.ipxe ? ", iPXE/gPXE" : "", bf.name);
        return std::nullopt;
      }
      if (auto s = static_lease_for(rec, mac)) {
        dhcp_log(0, "DHCP Inf: %s statically assigned to address %s", mac_text.c_str(), dotted(*s).c_str());
        put32(msg, kOffYiaddr, *s);
      } else {
        if (take_requested(msg))
          dhcp_log(5, "DHCP Inf: Address %s has been REQUESTED", dotted(r.raw32(kOffCiaddr)).c_str());
        Lease* l = pool.allocate_probed(c.message_type, r.raw32(kOffCiaddr), mac, hlen,
                                        env.ping_on ? env.probe : std::function<bool(uint32_t)>{});
        if (!l) {
          dhcp_log(1, "DHCP Err: No more addresses or address previously allocated by another server");
          return std::nullopt;
        }
        put32(msg, kOffYiaddr, l->address);
        dhcp_log(2, "DHCP Inf: Address %s is being OFFERED", dotted(l->address).c_str());
        if (c.message_type == 0) pool.set_start_time(l, kFixedLeaseStart);
      }
      msg[kOffOp] = 2;
      answer = build_dhcp_answer(msg, 2, c.slot, env.answer).length;
      break;
    }
    case 3: {
      if (auto s = static_lease_for(rec, mac)) {
        put32(msg, kOffYiaddr, *s);
        msg[kOffOp] = 2;
        answer = build_dhcp_answer(msg, 5, c.slot, env.answer).length;
        break;
      }
      if (!pool.find_by_mac(mac, hlen)) return std::nullopt;
      take_requested(msg);
      uint32_t ci = r.raw32(kOffCiaddr);
      bool expired = false;
      Lease* holder = pool.find_by_address(ci, &expired);
      if (!pool.in_pool(ci) || (holder && !expired && std::memcmp(holder->mac, mac, 6) != 0)) {
        dhcp_log(5, "DHCP Err: Requested address %s not allocated; not in pool or already in use",
                 dotted(ci).c_str());
        return std::nullopt;
      }
      Lease* l = pool.allocate(3, ci, mac, hlen);
      if (!l) {
        dhcp_log(1, "DHCP Err: no more addresses or address previously allocated by another server");
        return std::nullopt;
      }
      if (l->initial_offer == 0) pool.mark_offered(l);
      pool.mark_acknowledged(l);
      dhcp_log(5, "DHCP Inf: Address %s is being ACKED", dotted(l->address).c_str());
      put32(msg, kOffYiaddr, l->address);
      msg[kOffOp] = 2;
      answer = build_dhcp_answer(msg, 5, c.slot, env.answer).length;
      break;
    }
    case 4: {
      auto req = option50(msg);
      if (Lease* l = pool.find_by_mac(mac, hlen); l && req && *req == l->address) {
        pool.free(l);
        dhcp_log(5, "DHCP Inf: Lease destroyed");
      }
      take_requested(msg);
      uint32_t declined = r.raw32(kOffCiaddr);
      if (env.arp && declined) {
        if (auto owner = env.arp(declined)) {
          if (Lease* l = pool.allocate(4, declined, owner->data(), 6)) {
            if (l->initial_offer == 0) pool.mark_offered(l);
            pool.set_start_time(l, kFixedLeaseStart);
            dhcp_log(5, "DHCP Inf: Added lease for existing address %s", dotted(declined).c_str());
          }
        }
      }
      break;
    }
    case 7:
      if (Lease* l = pool.find_by_mac(mac, hlen)) {
        pool.release(l);
        dhcp_log(5, "DHCP Inf: Lease %s released", mac_text.c_str());
      }
      break;
    default:
      break;
  }
  pool.dump();
  return answer;
}

std::vector<uint8_t> pxe_boot_notice(uint32_t client, const std::string& mac_text,
                                     uint32_t next_server, const char* file) {
  std::vector<uint8_t> out(188, 0);
  std::string a = dotted(client), n = dotted(next_server);
  std::memcpy(out.data(), a.data(), std::min<size_t>(a.size(), 15));
  std::memcpy(out.data() + 16, mac_text.data(), std::min<size_t>(mac_text.size(), 26));
  std::memcpy(out.data() + 43, n.data(), std::min<size_t>(n.size(), 15));
  std::memcpy(out.data() + 59, file, strnlen(file, 128));
  return out;
}

std::optional<size_t> handle_pdhcp(std::span<uint8_t> msg, int port, HandlerEnv& env) {
  DhcpSettingsRecord& rec = *env.record;
  env.answer.record = env.record;
  if (has_magic_cookie(msg) && !find_option(msg, 53)) return std::nullopt;
  Classification c = classify_request(msg);
  log_receipt("PDHCP", msg, c, env.vendors);
  if (!env.pdhcp_enabled || !c.has_class_id) return std::nullopt;
  std::string mac_text = mac_of(msg, env.vendors);
  ByteReader r(msg);
  if (c.message_type == 1 && c.pxe && port == 67) {
    const BootFileEntry& bf = rec.boot_files[c.slot];
    if (!env.answer.binl_enabled || bf.exists) {
      size_t len = build_pdhcp_offer(msg, 2, c.slot, env.answer).length;
      dhcp_log(5, "PDHCP Inf: Sending DHCPOFFER");
      return len;
    }
    dhcp_log(5, "PDHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]",
             mac_text.c_str(), arch_name(c.arch), c.ipxe ? ", iPXE/gPXE" : "", bf.name);
    return std::nullopt;
  }
  uint32_t client = r.raw32(kOffCiaddr);
  if (c.message_type == 3 && c.pxe && port == 4011 && client != 0) {
    AnswerResult res = build_pdhcp_ack(msg, 5, c.slot, env.answer);
    const BootFileEntry& bf = rec.boot_files[c.slot];
    bool has_boot = bf.declared && bf.name[0];
    dhcp_log(5, "PDHCP Inf: Sending DHCPACK, TFTP [%s]  %s [%s]", dotted(res.next_server).c_str(),
             has_boot ? "bootfile" : "option 67", has_boot ? bf.name : rec.option67[c.slot].name);
    if (env.pxe_notice) {
      char file[129] = {};
      r.copy(kOffFile, file, 128);
      env.pxe_notice(pxe_boot_notice(client, mac_text, res.next_server, file));
    }
    return res.length;
  }
  return std::nullopt;
}

}  // namespace quilo::dhcp
