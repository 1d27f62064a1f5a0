// The three answers, built in place over the received message: the DHCP answer (OFFER/ACK),
// the proxyDHCP offer (port 67) and the proxyDHCP ACK (port 4011). The server fields (option 54
// and siaddr) depend on the interface an answer leaves by, so the sender chooses them and hands
// them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "records/dhcp_settings_record.h"

namespace quilo::dhcp {

constexpr size_t kMtuGuard = 1497;

// What the builders read besides the message and the DHCP settings record.
struct AnswerContext {
  const DhcpSettingsRecord* record = nullptr;
  std::string host_name;          // as the system gives it (cut to 58 in sname)
  bool binl_enabled = false;
  uint32_t syslog_address = 0;    // option 7 when non-zero (network order)
};

// An answer's server fields (network order).
struct ServerAddresses {
  uint32_t server_id = 0;    // option 54
  uint32_t next_server = 0;  // siaddr
};

struct AnswerResult {
  size_t length = 0;
  bool oversize = false;          // the size message was logged
};

// The caller sets op and (for the DHCP answer) yiaddr first. The message span is the whole
// receive buffer; writes never leave it.
AnswerResult build_dhcp_answer(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx,
                               const ServerAddresses& server);
AnswerResult build_pdhcp_offer(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx,
                               const ServerAddresses& server);
AnswerResult build_pdhcp_ack(std::span<uint8_t> msg, int type, int slot, const AnswerContext& ctx,
                             const ServerAddresses& server);

// Sets the server fields of an answer built above (the same answer sent through another
// interface). False when the answer has no option 54.
bool set_server_addresses(std::span<uint8_t> answer, const ServerAddresses& server);

// How siaddr follows from the server identifier: the Next Server setting, or when automatic
// the TFTP address / the server identifier while TFTP runs.
struct NextServerRule {
  uint32_t next_server = kNextServerAutomatic;
  bool tftp_enabled = false;
  uint32_t tftp_local_ip = 0;
};
NextServerRule next_server_rule(const DhcpSettingsRecord& rec, bool tftp_enabled,
                                uint32_t tftp_local_ip);
// siaddr for server_id. unresolved is set when automatic resolution gave 0 although TFTP runs.
uint32_t next_server_for(const NextServerRule& rule, uint32_t server_id, bool* unresolved);

// The server fields of an answer leaving by one interface: the configured local address when
// set, else interface_address (the interface chosen for the client). The flags say what could
// not be named (the fields are then 0); the sender logs them.
struct ServerChoice {
  ServerAddresses addresses;
  bool no_server_id = false;
  bool no_next_server = false;
};
ServerChoice choose_server(uint32_t local_ip, uint32_t interface_address, const NextServerRule& rule);

}  // namespace quilo::dhcp
