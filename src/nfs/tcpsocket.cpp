/*
 * Runs the RPC programs over UDP and TCP listeners and lists their mappings for the in-process and
 * system portmappers. CRPCServer::Register adds a program to the server's one ProgramTable and
 * starts a UDP and/or TCP listener on the given port, keeping only listeners that started. A TCP
 * session turns each record into a call, sends the record-marked reply and then runs the work that
 * call deferred. UDP datagrams are answered one at a time on the listener's own thread, with no
 * deferred work run.
 */
#include "nfs/tcpsocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "net/generic_server.h"
#include "net/session.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"

namespace quilo::nfs {

namespace {

constexpr size_t kThreadStack = 256 * 1024;
constexpr size_t kDatagramMax = 65536;

// Dotted IPv4 text; the zeroed buffer gives empty text when inet_ntop fails.
std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// One TCP connection: each record is one call; its reply goes back record-marked.
class RpcSession : public ISession {
 public:
  explicit RpcSession(const ProgramTable& programs)
      : programs_(programs), reply_(4 + kOutputBufferSize) {}

  void OnOpen(SessionIo& io) override {
    client_ = address_text(io.peer_address());
    // Replies go out whole at once; clients keep several calls in flight.
    const int on = 1;
    setsockopt(io.socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void OnRecord(SessionIo& io, std::string_view record) override {
    std::span<const uint8_t> call;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record.data()),
                                         record.size());
    // Marks that do not cover the record exactly end the connection rather than being answered.
    if (!join_fragments(bytes, joined_, &call)) {
      io.Close();
      return;
    }
    // The reply is written after the 4 mark bytes, so it is bounded by kOutputBufferSize.
    O_Stream out(std::span<uint8_t>(reply_).subspan(4));
    // When there is nothing to answer (no xid, or not a call), nothing is sent and no deferred
    // work runs.
    if (!process_rpc_call(programs_, call, out, client_, kTransportTcp)) return;
    // The reply is one last fragment: a 120-byte reply gets the mark 0x80000078.
    const uint32_t mark = kLastFragment | uint32_t(out.pos());
    reply_[0] = uint8_t(mark >> 24);
    reply_[1] = uint8_t(mark >> 16);
    reply_[2] = uint8_t(mark >> 8);
    reply_[3] = uint8_t(mark);
    if (!io.Send(std::string_view(reinterpret_cast<const char*>(reply_.data()), 4 + out.pos()))) {
      io.Close();
      return;
    }
    // Deferred work runs only after the whole reply was sent, and before the session reads the
    // next record.
    run_after_reply();
  }

  // A record past the input buffer cannot be a call: the connection ends.
  void OnOversized(SessionIo& io, std::string_view) override { io.Close(); }

 private:
  const ProgramTable& programs_;
  std::string client_;
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> joined_;
};

// Records are framed by their marks; a record (all its fragments) must fit the input buffer.
SessionOptions rpc_session_options(size_t max_connections) {
  SessionOptions o = SessionOptions::Records(
      [](std::string_view seen) -> size_t {
        // Translates the RPC record-length results into the generic server's values.
        const size_t n = rpc_record_length(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seen.data()), seen.size()),
            kInputBufferSize);
        if (n == kRecordNeedMore) return kNeedMoreBytes;
        if (n == kRecordBad) return kBadRecord;
        return n;
      },
      kInputBufferSize);
  o.max_sessions = max_connections;
  return o;
}

}  // namespace

// A TCP listener on the session mode of the generic TCP server: a thread per connection, at
// most max_connections at once (one past it is closed as soon as it is accepted), idle
// connections closed after the timeout. Listener failures are not logged.
class CTcpListener : public CGenericServer {
 public:
  CTcpListener(const ProgramTable& programs, size_t max_connections)
      : CGenericServer(rpc_session_options(max_connections)), programs_(programs) {
    // Empty handlers, so server and client events are not logged.
    server_event = [](int, const MessageBlock&) {};
    client_event = [](int, const ClientContext*, const MessageBlock&) {};
  }
  ~CTcpListener() override { Shutdown(); }

  bool Start(uint32_t address, uint16_t port) {
    // Start succeeds only when Run returns 1.
    return Run(address, port, kTcpIdleTimeoutMs) == 1;
  }

 protected:
  std::unique_ptr<ISession> CreateSession(const ClientContext&) override {
    return std::make_unique<RpcSession>(programs_);
  }

 private:
  const ProgramTable& programs_;
};

// ---------------------------------------------------------------------------------------------

CUdpListener::~CUdpListener() {
  // Only a started thread is signalled and joined; setting stop_ ends its receive loop.
  if (started_) {
    stop_.set();
    pthread_join(thread_, nullptr);
  }
}

bool CUdpListener::Start(uint32_t address, uint16_t port) {
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    socket_.reset();
    return false;
  }
  socklen_t len = sizeof a;
  // With port 0 the system picks a free port, so the bound port is read back for Listeners to
  // report.
  getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  started_ = start_thread(&thread_, &CUdpListener::Main, this, kThreadStack);
  return started_;
}

void* CUdpListener::Main(void* self) {
  static_cast<CUdpListener*>(self)->Run();
  return nullptr;
}

void CUdpListener::Run() {
  // Datagrams of up to 64 KiB are read, and the reply buffer is as large as a TCP reply.
  std::vector<uint8_t> in(kDatagramMax), reply(kOutputBufferSize);
  for (;;) {
    // The loop ends once stop_ is reported set; anything other than a datagram is skipped.
    const Received r = receive_datagram(socket_.get(), in.data(), in.size(), 1000, &stop_);
    if (r.event_set) return;
    if (r.status != ReceiveStatus::kDatagram) continue;
    O_Stream out(reply);
    if (!process_rpc_call(programs_, std::span<const uint8_t>(in.data(), r.length), out,
                          address_text(r.from), kTransportUdp))
      continue;
    send_datagram(socket_.get(), reply.data(), out.pos(), r.from);
  }
}

// ---------------------------------------------------------------------------------------------

CRPCServer::CRPCServer() = default;
CRPCServer::~CRPCServer() { Stop(); }

void CRPCServer::Register(CRPCProg* prog, uint32_t address, uint16_t port, bool tcp, bool udp,
                          size_t max_connections) {
  // The program enters the table even when neither listener starts.
  programs_.add(prog);
  if (udp) {
    auto l = std::make_unique<CUdpListener>(programs_);
    // A listener that fails to start is dropped, so Listeners reports only ports that are in use.
    if (l->Start(address, port)) udp_.push_back(std::move(l));
  }
  if (tcp) {
    auto l = std::make_unique<CTcpListener>(programs_, max_connections);
    if (l->Start(address, port)) tcp_.push_back(std::move(l));
  }
}

std::vector<CRPCServer::Listener> CRPCServer::Listeners() const {
  std::vector<Listener> out;
  for (const auto& l : udp_) out.push_back({kIpProtoUdp, l->port()});
  for (const auto& l : tcp_) out.push_back({kIpProtoTcp, l->port()});
  return out;
}

void CRPCServer::Stop() {
  // Destroying the listeners stops them: TCP ones shut down, and UDP ones join their threads.
  tcp_.clear();
  udp_.clear();
}

std::vector<PortMapping> server_mappings(const CRPCServer& server) {
  std::vector<PortMapping> out;
  for (const CRPCProg* prog : server.programs().slots) {
    if (!prog) continue;
    for (uint32_t v = 0; v < 15; ++v) {
      if (!prog->serves(v)) continue;
      // Every served version of every program is paired with every listener. NFS serving versions
      // 2 and 3 with one UDP and one TCP listener gives four mappings.
      for (const auto& l : server.Listeners()) out.push_back({prog->program(), v, l.protocol, l.port});
    }
  }
  return out;
}

void register_with_portmapper(CRPCProg_Portmap& portmap, const CRPCServer& server) {
  for (const auto& m : server_mappings(server)) portmap.Add(m);
}

bool system_portmap_call(uint32_t procedure, const PortMapping& m) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  // The system portmapper takes changes only from privileged ports.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tries ports 1023 down to 600 until a bind succeeds. EACCES means no privileged port may be
  // bound, so the search stops, and an unbound socket sends from a port the system picks.
  for (uint16_t p = 1023; p >= 600; --p) {
    local.sin_port = htons(p);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
    if (errno == EACCES) break;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(111);
  // xids rise with each call in the process, so a late reply to an earlier call does not match
  // this one.
  static std::atomic<uint32_t> next_xid{0x51a10000};
  const uint32_t xid = next_xid++;
  const auto call = build_portmap_call(xid, procedure, m);
  uint8_t reply[512];
  // Up to three sends, each followed by 500 ms polls for a reply.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sendto(s.get(), call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return false;
    pollfd p{s.get(), POLLIN, 0};
    while (poll(&p, 1, 500) == 1) {
      const ssize_t n = recv(s.get(), reply, sizeof reply, 0);
      if (n < 0) break;
      I_Stream peek(std::span<const uint8_t>(reply, size_t(n)));
      try {
        // A reply to another xid, or a datagram too short for one, is skipped and the wait goes
        // on.
        if (peek.u32() != xid) continue;
      } catch (const XdrError&) {
        continue;
      }
      return portmap_reply_true(std::span<const uint8_t>(reply, size_t(n)), xid);
    }
  }
  return false;
}

}  // namespace quilo::nfs
