// RPC: record marks, the call header and its faults, dispatch replies, the portmapper.
#include <gtest/gtest.h>

#include <vector>

#include "nfs/portmap.h"
#include "nfs/rpc.h"
#include "nfs_test_util.h"

namespace quilo::nfs {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Args;
using test::call_bytes;
using test::run_call;

// A four-byte big-endian record mark: the kLastFragment bit flags the record's final fragment, and
// the remaining bits are the fragment length.
Bytes mark(uint32_t m) { return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The record is 4+3 + 4+0 + 4+2 = 17 bytes. Only at 15 bytes is the last mark whole, and its
// length 2 then fixes the total at 17 before the last payload bytes arrive.
TEST(RecordMark, LengthIsDecidedOnceTheLastFragmentsMarkIsSeen) {
  const Bytes record = cat({mark(3), {'a', 'b', 'c'}, mark(0), mark(kLastFragment | 2), {'d', 'e'}});
  // Every prefix that does not yet show the last mark needs more bytes.
  for (size_t n = 0; n < 15; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rpc_record_length(std::span(record).first(n), 1000), kRecordNeedMore);
  }
  EXPECT_EQ(rpc_record_length(std::span(record).first(15), 1000), record.size());
  EXPECT_EQ(rpc_record_length(record, 1000), record.size());

  Bytes storage;
  std::span<const uint8_t> payload;
  // Fragments are joined into storage without their marks, and the empty middle fragment adds
  // nothing.
  ASSERT_TRUE(join_fragments(record, storage, &payload));
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{'a', 'b', 'c', 'd', 'e'}));

  // One fragment: the bytes are used where they lie.
  const Bytes one = cat({mark(kLastFragment | 4), {1, 2, 3, 4}});
  ASSERT_TRUE(join_fragments(one, storage, &payload));
  // Equal pointers show that payload points into one, just past its 4-byte mark, and not into
  // storage.
  EXPECT_EQ(payload.data(), one.data() + 4);
}

TEST(RecordMark, FragmentsPastTheCapAndBrokenRecordsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t cap;
    size_t length;  // rpc_record_length
    bool joins;     // join_fragments of the bytes as they are
  };
  // The cap counts marks too: 4 + 60 + 4 + 40 = 108 is past 100 even though the payload is only
  // 100, while 4 + 96 = 100 is allowed. A truncated record still reports its full length 12, and a
  // record with one byte after its last fragment reports 5 of its 6 bytes, but neither joins.
  const Case cases[] = {
      {"length 0x7fffffff", mark(0xFFFFFFFF), kInputBufferSize, kRecordBad, false},
      {"one fragment past the cap", mark(kLastFragment | 101), 100, kRecordBad, false},
      {"fragments adding up past the cap", cat({mark(60), Bytes(60, 0), mark(kLastFragment | 40)}), 100,
       kRecordBad, false},
      {"exactly the cap", cat({mark(kLastFragment | 96), Bytes(96, 0)}), 100, 100, true},
      {"truncated record", cat({mark(kLastFragment | 8), {1, 2, 3}}), 100, 12, false},
      {"no last fragment", cat({mark(2), {1, 2}}), 100, kRecordNeedMore, false},
      {"bytes after the last fragment", cat({mark(kLastFragment | 1), {1}, {9}}), 100, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc_record_length(c.bytes, c.cap), c.length);
    Bytes storage;
    std::span<const uint8_t> payload;
    EXPECT_EQ(join_fragments(c.bytes, storage, &payload), c.joins);
  }
}

// Only the portmapper is a program in the table; the NFS and mount entries are just mappings that
// it reports through GETPORT and its listing.
class RpcDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    portmap_.Add({kProgNfs, 3, kIpProtoTcp, 2049});
    portmap_.Add({kProgNfs, 3, kIpProtoUdp, 2049});
    portmap_.Add({kProgMount, 3, kIpProtoTcp, 1058});
    table_.add(&portmap_);
  }
  CRPCProg_Portmap portmap_;
  ProgramTable table_;
};

TEST_F(RpcDispatch, HeaderFaultsGetTheirReplies) {
  const Bytes good = call_bytes(7, kProgPortmap, 2, 0);
  struct Case {
    const char* name;
    Bytes call;
    bool sent;
    uint32_t reply_stat;   // 0 accepted, 1 denied
    uint32_t accept_stat;  // when accepted
  };
  // Offsets follow call_bytes: byte 7 is the low byte of the message type, 11 the low byte of the
  // RPC version, and 31 the low byte of the credential length; setting byte 28, its high byte,
  // makes the length 0x7F000000.
  Bytes reply_msg = good;
  reply_msg[7] = 1;  // message type REPLY
  Bytes rpc3 = good;
  rpc3[11] = 3;
  Bytes long_cred = call_bytes(7, kProgPortmap, 2, 0);
  long_cred[31] = 0xFF;  // credential length 255 with no body
  Bytes huge_cred = call_bytes(7, kProgPortmap, 2, 0);
  huge_cred[28] = 0x7F;  // credential length past MAX_AUTH_BYTES
  // Calls too short to hold an xid, or that are not calls, get no reply at all; every other fault
  // is answered with xid 7 echoed back. The 16-byte header ends after the program number, and
  // dropping the last four bytes removes the verifier length.
  const Case cases[] = {
      {"empty", {}, false, 0, 0},
      {"three bytes", {0, 0, 7}, false, 0, 0},
      {"a reply, not a call", reply_msg, false, 0, 0},
      {"RPC version 3", rpc3, true, 1, 0},
      {"header cut after the program", Bytes(good.begin(), good.begin() + 16), true, 0, kGarbageArgs},
      {"credential body missing", long_cred, true, 0, kGarbageArgs},
      {"credential too long", huge_cred, true, 0, kGarbageArgs},
      {"verifier cut", Bytes(good.begin(), good.end() - 4), true, 0, kGarbageArgs},
      {"program 100014 without an entry", call_bytes(7, 100014, 1, 0), true, 0, kProgUnavail},
      {"program 100015", call_bytes(7, 100015, 1, 0), true, 0, kProgUnavail},
      {"program 99999", call_bytes(7, 99999, 1, 0), true, 0, kProgUnavail},
      {"portmapper version 3", call_bytes(7, kProgPortmap, 3, 0), true, 0, kProgMismatch},
      {"procedure 6", call_bytes(7, kProgPortmap, 2, 6), true, 0, kProcUnavail},
      {"GETPORT without arguments", call_bytes(7, kProgPortmap, 2, 3), true, 0, kGarbageArgs},
      {"NULL", good, true, 0, kSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_call(table_, c.call);
    ASSERT_EQ(r.sent, c.sent);
    if (!c.sent) continue;
    EXPECT_EQ(r.xid, 7u);
    EXPECT_EQ(r.reply_stat, c.reply_stat);
    if (c.reply_stat == 0) {
      EXPECT_EQ(r.accept_stat, c.accept_stat);
    }
  }
}

// The accepted mismatch reads word by word: xid, 1 REPLY, 0 accepted, verifier flavor 0 and length
// 0, accept_stat 2, low version 2, high version 2.
TEST_F(RpcDispatch, ReplyBytesAreExact) {
  // Portmapper version 3: program mismatch 2 to 2, verifier AUTH_NONE.
  auto r = run_call(table_, call_bytes(0xA1B2C3D4, kProgPortmap, 3, 0));
  const Bytes expect = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                        0,    0,    0,    0,    0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2};
  EXPECT_EQ(r.bytes, expect);
  // RPC version 4: denied, RPC_MISMATCH 2 to 2.
  Bytes call = call_bytes(1, kProgPortmap, 2, 0);
  call[11] = 4;
  r = run_call(table_, call);
  // Denied, word by word: xid 1, 1 REPLY, 1 denied, 0 RPC version mismatch, low 2, high 2.
  EXPECT_EQ(r.bytes, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2}));
}

TEST_F(RpcDispatch, PortmapperProcedures) {
  // GETPORT is procedure 3 with program, version, protocol and a port word of 0. Its result is a
  // single u32 port, which is 0 where no mapping matches, as for mount over UDP.
  auto getport = [&](uint32_t prog, uint32_t vers, uint32_t proto) {
    auto r = run_call(table_, call_bytes(1, kProgPortmap, 2, 3, Args().u32(prog).u32(vers).u32(proto).u32(0)));
    EXPECT_EQ(r.accept_stat, kSuccess);
    return r.results_stream().u32();
  };
  EXPECT_EQ(getport(kProgNfs, 3, kIpProtoTcp), 2049u);
  EXPECT_EQ(getport(kProgMount, 3, kIpProtoTcp), 1058u);
  EXPECT_EQ(getport(kProgMount, 3, kIpProtoUdp), 0u);
  EXPECT_EQ(getport(100021, 4, kIpProtoTcp), 0u);

  // SET answers FALSE and changes nothing.
  auto r = run_call(table_, call_bytes(2, kProgPortmap, 2, 1, Args().u32(100021).u32(4).u32(6).u32(4045)));
  EXPECT_EQ(r.results_stream().u32(), 0u);
  r = run_call(table_, call_bytes(3, kProgPortmap, 2, 4));
  auto in = r.results_stream();
  std::vector<PortMapping> listed;
  // The listing is a chain: a TRUE boolean comes before each entry's four words and FALSE after
  // the last, so remaining() 0 shows nothing trails it.
  while (in.boolean()) {
    PortMapping m;
    m.program = in.u32(), m.version = in.u32(), m.protocol = in.u32(), m.port = in.u32();
    listed.push_back(m);
  }
  EXPECT_EQ(in.remaining(), 0u);
  // The listing comes in the same order as Mappings() and still holds three entries after SET.
  EXPECT_EQ(listed, portmap_.Mappings());
  EXPECT_EQ(listed.size(), 3u);

  // Adding a mapping twice keeps one.
  portmap_.Add({kProgNfs, 3, kIpProtoTcp, 2049});
  EXPECT_EQ(portmap_.Mappings().size(), 3u);

  // CALLIT: arguments read, nothing after the header.
  r = run_call(table_, call_bytes(4, kProgPortmap, 2, 5, Args().u32(kProgNfs).u32(3).u32(0).string("xy")));
  EXPECT_EQ(r.accept_stat, kSuccess);
  EXPECT_EQ(r.bytes.size(), r.results);
}

// build_portmap_call leaves the stream after the header, at the mapping words. yes is a 28-byte
// accepted reply with xid 0x55, success and TRUE; a wrong xid, FALSE, or a cut to 20 bytes each
// reads false.
TEST(PortmapClient, SetCallAndReplyParse) {
  const Bytes call = build_portmap_call(0x55, 1, {kProgMount, 3, kIpProtoTcp, 20048});
  I_Stream in(call);
  CallHeader h;
  ASSERT_EQ(decode_call_header(in, &h), HeaderStatus::kOk);
  EXPECT_EQ(h.program, kProgPortmap);
  EXPECT_EQ(h.procedure, 1u);
  EXPECT_EQ(in.u32(), kProgMount);
  // Skips version and protocol.
  in.u32(), in.u32();
  EXPECT_EQ(in.u32(), 20048u);
  const Bytes yes = {0, 0, 0, 0x55, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(portmap_reply_true(yes, 0x55));
  EXPECT_FALSE(portmap_reply_true(yes, 0x56));
  Bytes no = yes;
  no.back() = 0;
  EXPECT_FALSE(portmap_reply_true(no, 0x55));
  EXPECT_FALSE(portmap_reply_true(Bytes(yes.begin(), yes.begin() + 20), 0x55));
}

}  // namespace
}  // namespace quilo::nfs
