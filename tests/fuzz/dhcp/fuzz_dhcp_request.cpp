// Request classification and the three answer builders (through both handlers) over
// arbitrary datagrams.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp/dhcp_answer.h"
#include "dhcp/dhcp_handler.h"
#include "dhcp/dhcp_packet.h"
#include "dhcp/dhcp_record_fixture.h"
#include "records/dhcp_validators.h"
#include "dhcp/lease_pool.h"

using namespace quilo::dhcp;

namespace {

// Boot files for three architectures, option 252 in boot-manager mode 2, ten user option
// slots (one of them option 67, the others alternating a short and a long option).
DhcpSettingsRecord make_record() {
  DhcpSettingsRecord rec{};
  test::RecordSetter set(rec);
  set.pool("10.0.0.10", 8)
      .lease_minutes(60)
      .mask("255.255.255.0")
      .next_server_automatic()
      .boot_manager_mode(2)
      .boot_file("pxelinux.0|7?efi\\boot.efi|0i?undionly.kpxe")
      .option252("252|6?\\BM\\a\\bcd|7?\\BM\\b\\bcd");
  // Even slots get option 43 and odd slots get option 224 with 249 bytes of value, so both a short
  // and a long option reach the builders.
  const std::string opts[] = {"43|0x0102", "224|" + std::string(249, 'x')};
  for (int i = 0; i < 10; ++i) set.option(i, opts[i % 2]);
  // Slot 3 is then replaced with option 67, so 43 sits in slots 0, 2, 4, 6 and 8, and 224 in slots
  // 1, 5, 7 and 9.
  set.option(3, "67|x.0");
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the record is built once and shared by every input.
  static DhcpSettingsRecord rec = make_record();
  std::vector<uint8_t> msg(kDhcpBufferSize, 0);
  // The buffer always has kDhcpBufferSize bytes: longer input is cut, shorter input is
  // zero-padded.
  std::memcpy(msg.data(), data, size < msg.size() ? size : msg.size());
  Classification c = classify_request(msg);
  // The slot indexes per-architecture tables and must fall in 0..kArchSlots-1.
  if (c.slot < 0 || c.slot >= kArchSlots) __builtin_trap();
  // Probes the 16 codes 0, 17, ..., 255.
  for (int code = 0; code < 256; code += 17) (void)find_option(msg, static_cast<uint8_t>(code));

  AnswerContext ctx;
  ctx.record = &rec;
  ctx.host_name = "FUZZHOST";
  // An odd input size turns BINL on, so both branches are reached.
  ctx.binl_enabled = size & 1;
  const ServerAddresses server{0x0100000Au, 0x0100000Au};
  for (int which = 0; which < 3; ++which) {
    // Each builder gets a fresh copy of the message, so one builder's writes never feed the next.
    std::vector<uint8_t> m = msg;
    // Message types 2 (offer) and 5 (ack) are passed in.
    AnswerResult r = which == 0   ? build_dhcp_answer(m, 2, c.slot, ctx, server)
                     : which == 1 ? build_pdhcp_offer(m, 2, c.slot, ctx, server)
                                  : build_pdhcp_ack(m, 5, c.slot, ctx, server);
    if (r.length > m.size()) __builtin_trap();
  }

  int64_t now = 1700000000;
  LeasePool pool;
  LeasePool::Hooks h;
  // The pool reads its time only through this hook, so the rounds below control lease ageing.
  h.now = [&] { return now; };
  pool.set_hooks(h);
  pool.configure(rec.pool_start, rec.pool_size, rec.lease_time, false);
  HandlerEnv env;
  env.record = &rec;
  env.pool = &pool;
  env.answer = ctx;
  env.server.addresses = server;
  env.pdhcp_enabled = true;
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> m = msg;
    auto a = handle_dhcp(m, env);
    if (a && *a > m.size()) __builtin_trap();
    // Over three rounds 200 s apart the clock moves 400 s, well inside the 60-minute lease.
    now += 200;
  }
  // The proxy handler is run for both ports it serves.
  for (int port : {67, 4011}) {
    std::vector<uint8_t> m = msg;
    auto a = handle_pdhcp(m, port, env);
    if (a && *a > m.size()) __builtin_trap();
  }
  return 0;
}
