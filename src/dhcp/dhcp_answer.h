// The three answers, built in place over the received message: the DHCP answer (OFFER/ACK),
// the proxyDHCP offer (port 67) and the proxyDHCP ACK (port 4011).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "dhcp/dhcp_settings_record.h"

namespace quilo::dhcp {

constexpr size_t kMtuGuard = 1497;

// What the builders read besides the message and the DHCP settings record.
struct AnswerContext {
  const DhcpSettingsRecord* record = nullptr;
  std::string host_name;          // as the system gives it (cut to 58 in sname)
  bool binl_enabled = false;
  bool tftp_enabled = false;
  uint32_t syslog_address = 0;    // option 7 when non-zero (network order)
  uint32_t local_ip = 0;          // DHCP_LocalIP, 0 when unset (network order)
  uint32_t tftp_local_ip = 0;     // TFTP_LocalIP, 0 when unset (network order)
  // Interface choice for the proxyDHCP ACK's server identifier (address in network order).
  std::function<uint32_t(uint32_t address)> interface_for;
};

struct AnswerResult {
  size_t length = 0;
  bool oversize = false;          // the size message was logged
  uint32_t server_id = 0;         // proxyDHCP ACK: option 54 as written
  uint32_t next_server = 0;       // proxyDHCP ACK: siaddr as written
};

// The caller sets op and (for the DHCP answer) yiaddr first. The message span is the whole
// receive buffer; writes never leave it.
AnswerResult build_dhcp_answer(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx);
AnswerResult build_pdhcp_offer(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx);
AnswerResult build_pdhcp_ack(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx);

// siaddr for an answer whose server identifier is server_id: the Next Server setting, or when
// automatic the TFTP address / server_id while TFTP runs. unresolved is set when automatic
// resolution gave 0 although TFTP runs.
uint32_t next_server_for(const DhcpSettingsRecord& rec, bool tftp_enabled, uint32_t tftp_local_ip,
                         uint32_t server_id, bool* unresolved);

// Offset of option 54's data in a built answer (always 245), where senders fill it in.
constexpr size_t kServerIdDataOffset = 245;

}  // namespace quilo::dhcp
