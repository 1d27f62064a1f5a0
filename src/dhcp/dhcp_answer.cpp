/*
 * Fills DHCP and proxyDHCP replies in place over the received message: sname and file are zeroed
 * and refilled, siaddr and the magic cookie are set, then options are appended from the settings
 * record through a bounds-checked writer. The server identifier and siaddr come from
 * choose_server, which applies the Next Server rule for one interface. set_server_addresses can
 * later rewrite both fields for the same answer sent through another interface. All three builders
 * append user options through put_user_options, which stops and logs once the answer passes
 * kMtuGuard, and each ends with an optional pad, the end option and two zero bytes.
 */
#include "dhcp/dhcp_answer.h"

#include <algorithm>
#include <cstring>

#include "dhcp/dhcp_packet.h"
#include "platform/log_sink.h"

namespace quilo::dhcp {
namespace {

constexpr size_t kEndRoom = 4;  // pad, end, two zero bytes

// Clears the whole field first, so a shorter text leaves zeros after it; the text is cut to max
// bytes and is not followed by its own terminator.
void put_text_field(ByteWriter& w, size_t off, size_t field, const char* text, size_t max) {
  uint8_t zero[kFileSize] = {};
  w.bytes_at(off, zero, field);
  size_t n = std::min(std::strlen(text), max);
  w.bytes_at(off, text, n);
}

// Bytes an encoded option takes on the wire (code, length, data).
size_t encoded_size(const uint8_t* enc) { return size_t{enc[1]} + 2; }

// Lets a user option slot take priority over options 7 and 13 that the builder would otherwise add
// itself.
bool user_slot_has_code(const DhcpSettingsRecord& rec, uint8_t code) {
  for (const auto& s : rec.options)
    if (option_slot_used(s) && s.encoded[0] == code) return true;
  return false;
}

// Writes one entry of a boot-file table as an option (code, length, name).
bool put_table_option(ByteWriter& w, uint8_t code, const BootFileEntry& e) {
  size_t len = std::min<size_t>(e.length, 128);
  // The end bytes must still fit after this option, or it is left out whole.
  if (!w.fits(len + 2 + kEndRoom)) return false;
  w.u8(code);
  w.u8(static_cast<uint8_t>(len));
  return w.bytes(e.name, len);
}

// The user option slots: every used slot in order, the option-67 slot from the option-67 table
// (or skipped), until the answer crosses the MTU guard.
void put_user_options(ByteWriter& w, const DhcpSettingsRecord& rec, int slot, bool with_opt67,
                      bool reserve_252, const char* oversize_text, bool* oversize) {
  // When option 252 follows, extra room is kept back so the user options cannot crowd it out.
  size_t reserve = kEndRoom + (reserve_252 ? 131 : 0);
  for (const auto& s : rec.options) {
    if (!option_slot_used(s)) continue;
    if (s.encoded[0] == 67) {
      if (!with_opt67) continue;
      const BootFileEntry& e = rec.option67[slot];
      size_t len = std::min<size_t>(e.length, 128);
      if (w.fits(len + 2 + reserve)) {
        w.u8(67);
        w.u8(static_cast<uint8_t>(len));
        w.bytes(e.name, len);
      }
    } else if (w.fits(encoded_size(s.encoded) + reserve)) {
      // An option that would not fit in the receive buffer is left out.
      w.bytes(s.encoded, encoded_size(s.encoded));
    }
    // The check runs after the option is written, so the option that crosses the guard stays in:
    // at position 1490 a 10-byte option fits and brings it to 1500, which logs once and ends the
    // loop.
    if (w.pos() > kMtuGuard) {
      process_log().printf(kLogMinor, "%s", oversize_text);
      *oversize = true;
      break;
    }
  }
}

bool want_252(const AnswerContext& ctx, int slot) {
  const DhcpSettingsRecord& rec = *ctx.record;
  // Option 252 is sent only when BINL is on, bm_mode is 2 or 3, and the slot's name is not empty.
  return ctx.binl_enabled && (rec.bm_mode == 2 || rec.bm_mode == 3) && rec.option252[slot].name[0];
}

void put_252_and_end(ByteWriter& w, const AnswerContext& ctx, int slot, const char* oversize_text,
                     bool* oversize) {
  if (want_252(ctx, slot)) {
    put_table_option(w, 252, ctx.record->option252[slot]);
    // Logs only if put_user_options has not logged already, so the message appears at most once
    // per answer.
    if (w.pos() > kMtuGuard && !*oversize) {
      process_log().printf(kLogMinor, "%s", oversize_text);
      *oversize = true;
    }
  }
  // The pad byte before the end option is written only when BINL is enabled.
  if (ctx.binl_enabled) w.u8(0);
  w.u8(255);
  w.u8(0);
  w.u8(0);
}

void put_cookie(ByteWriter& w) {
  // Options begin right after the cookie, so every builder must call this before its first option.
  w.seek(kOffMagic);
  w.bytes(kMagicCookie, 4);
}

}  // namespace

NextServerRule next_server_rule(const DhcpSettingsRecord& rec, bool tftp_enabled,
                                uint32_t tftp_local_ip) {
  return {rec.next_server, tftp_enabled, tftp_local_ip};
}

uint32_t next_server_for(const NextServerRule& rule, uint32_t server_id, bool* unresolved) {
  if (unresolved) *unresolved = false;
  // Example: with the setting automatic, TFTP on and no TFTP address, the result is server_id; if
  // server_id is 0, unresolved is set.
  if (rule.next_server != kNextServerAutomatic) return rule.next_server;
  if (!rule.tftp_enabled) return 0;
  if (rule.tftp_local_ip) return rule.tftp_local_ip;
  if (server_id == 0 && unresolved) *unresolved = true;
  return server_id;
}

ServerChoice choose_server(uint32_t local_ip, uint32_t interface_address, const NextServerRule& rule) {
  ServerChoice c;
  c.addresses.server_id = local_ip ? local_ip : interface_address;
  c.no_server_id = c.addresses.server_id == 0;
  c.addresses.next_server = next_server_for(rule, c.addresses.server_id, &c.no_next_server);
  // An unresolved next server is sent as 0 instead of a guessed address.
  if (c.no_next_server) c.addresses.next_server = 0;
  return c;
}

bool set_server_addresses(std::span<uint8_t> answer, const ServerAddresses& server) {
  auto o = find_option(answer, 54);
  // Only a 4-byte option 54 is rewritten; anything else leaves the answer untouched.
  if (!o || o->length != 4) return false;
  write_address(answer, o->offset, server.server_id);
  write_address(answer, kOffSiaddr, server.next_server);
  return true;
}

AnswerResult build_dhcp_answer(std::span<uint8_t> msg, int type, int slot,
                               const AnswerContext& ctx, const ServerAddresses& server) {
  AnswerResult res;
  const DhcpSettingsRecord& rec = *ctx.record;
  // An out-of-range architecture slot falls back to slot 0 rather than indexing past the tables.
  if (slot < 0 || slot >= kArchSlots) slot = 0;
  ByteWriter w(msg);
  // The host name goes into sname only when BINL is enabled; otherwise the field is left zeroed.
  put_text_field(w, kOffSname, kSnameSize, ctx.binl_enabled ? ctx.host_name.c_str() : "", 58);
  const BootFileEntry& bf = rec.boot_files[slot];
  put_text_field(w, kOffFile, kFileSize, bf.declared ? bf.name : "", 126);
  write_address(msg, kOffSiaddr, server.next_server);
  put_cookie(w);

  w.u8(53); w.u8(1); w.u8(static_cast<uint8_t>(type));
  w.u8(54); w.u8(4); w.raw32(server.server_id);
  w.u8(1); w.u8(4); w.raw32(rec.mask);
  // The router and DNS options are kept already encoded, and a zero code byte means they are
  // absent.
  if (rec.router_option[0]) w.bytes(rec.router_option, encoded_size(rec.router_option));
  if (rec.dns_option[0]) w.bytes(rec.dns_option, encoded_size(rec.dns_option));
  if (ctx.syslog_address && !user_slot_has_code(rec, 7)) {
    w.u8(7); w.u8(4); w.raw32(ctx.syslog_address);
  }
  // The lease is stored in minutes: 60 minutes gives option 51 = 3600 s, T1 = 30 × 60 = 1800 s,
  // and T2 = (420 / 8 = 52) × 60 = 3120 s after integer division.
  uint32_t minutes = static_cast<uint32_t>(rec.lease_time);
  w.u8(51); w.u8(4); w.u32be(minutes * 60);
  w.u8(58); w.u8(4); w.u32be((minutes / 2) * 60);
  w.u8(59); w.u8(4); w.u32be((minutes * 7 / 8) * 60);
  if (bf.blocks != 0 && !user_slot_has_code(rec, 13)) {
    w.u8(13); w.u8(2); w.u16be(static_cast<uint16_t>(bf.blocks));
  }
  // The name is read up to one byte short of its array, so an unterminated name is still bounded.
  size_t dn = strnlen(rec.domain_name, sizeof rec.domain_name - 1);
  if (dn) {
    w.u8(15); w.u8(static_cast<uint8_t>(dn)); w.bytes(rec.domain_name, dn);
  }
  const char* big = "DHCP Err: DHCP answer is bigger than MTU; Reduce option size";
  put_user_options(w, rec, slot, true, want_252(ctx, slot), big, &res.oversize);
  put_252_and_end(w, ctx, slot, big, &res.oversize);
  res.length = w.pos();
  return res;
}

AnswerResult build_pdhcp_offer(std::span<uint8_t> msg, int type, int slot,
                               const AnswerContext& ctx, const ServerAddresses& server) {
  AnswerResult res;
  const DhcpSettingsRecord& rec = *ctx.record;
  if (slot < 0 || slot >= kArchSlots) slot = 0;
  ByteWriter w(msg);
  write_u8(msg, kOffOp, 2);
  put_text_field(w, kOffSname, kSnameSize, ctx.host_name.c_str(), 58);
  write_address(msg, kOffCiaddr, 0);
  write_address(msg, kOffYiaddr, 0);
  write_address(msg, kOffSiaddr, server.next_server);
  // Only the first byte of file is cleared, which makes it an empty string; the offer carries no
  // boot file, no option 67 and no option 252.
  write_u8(msg, kOffFile, 0);
  put_cookie(w);
  w.u8(53); w.u8(1); w.u8(static_cast<uint8_t>(type));
  w.u8(54); w.u8(4); w.raw32(server.server_id);
  // Option 60 with "PXEClient" marks the reply as coming from a PXE-aware server.
  w.u8(60); w.u8(9); w.bytes("PXEClient", 9);
  put_user_options(w, rec, slot, false, false,
                   "PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size",
                   &res.oversize);
  if (ctx.binl_enabled) w.u8(0);
  w.u8(255); w.u8(0); w.u8(0);
  res.length = w.pos();
  return res;
}

AnswerResult build_pdhcp_ack(std::span<uint8_t> msg, int type, int slot,
                             const AnswerContext& ctx, const ServerAddresses& server) {
  AnswerResult res;
  const DhcpSettingsRecord& rec = *ctx.record;
  if (slot < 0 || slot >= kArchSlots) slot = 0;
  ByteWriter w(msg);
  write_u8(msg, kOffOp, 2);
  put_text_field(w, kOffSname, kSnameSize, ctx.host_name.c_str(), 58);

  const BootFileEntry& bf = rec.boot_files[slot];
  put_text_field(w, kOffFile, kFileSize, bf.declared ? bf.name : "", 126);
  write_address(msg, kOffCiaddr, 0);
  write_address(msg, kOffYiaddr, 0);
  write_address(msg, kOffSiaddr, server.next_server);
  put_cookie(w);
  w.u8(53); w.u8(1); w.u8(static_cast<uint8_t>(type));
  w.u8(54); w.u8(4); w.raw32(server.server_id);
  w.u8(60); w.u8(9); w.bytes("PXEClient", 9);
  const char* big = "PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size";
  // Unlike the proxy offer, the ACK carries the boot file, the option-67 entry and, where wanted,
  // option 252.
  put_user_options(w, rec, slot, true, want_252(ctx, slot), big, &res.oversize);
  put_252_and_end(w, ctx, slot, big, &res.oversize);
  res.length = w.pos();
  return res;
}

}  // namespace quilo::dhcp
