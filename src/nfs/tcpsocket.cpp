#include "nfs/tcpsocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/thread.h"
#include "platform/udp_socket.h"

namespace quilo::nfs {

namespace {

constexpr size_t kThreadStack = 256 * 1024;
constexpr size_t kDatagramMax = 65536;

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Sends all of n bytes; false when the peer is gone, the listener stops, or the peer takes
// nothing for the idle timeout.
bool send_all(int s, const uint8_t* p, size_t n, const Event& stop) {
  while (n > 0) {
    const ssize_t k = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd fds[2] = {{s, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    const int r = poll(fds, 2, int(kTcpIdleTimeoutMs));
    if (r <= 0 || fds[1].revents) return false;
  }
  return true;
}

}  // namespace

// A TCP listener: an accept thread and a fixed set of connection objects, each served by a
// thread of its own while its connection lives; a connection past the set is closed at once.
class CTcpListener {
 public:
  CTcpListener(const ProgramTable& programs, size_t max_connections)
      : programs_(programs), connections_(max_connections) {}
  ~CTcpListener() { Stop(); }

  bool Start(uint32_t address, uint16_t port) {
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_) return false;
    const int on = 1;
    setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(socket_.get(), 64) != 0) {
      socket_.reset();
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    started_ = start_thread(&accept_thread_, &CTcpListener::AcceptMain, this, kThreadStack);
    return started_;
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    stop_.set();
    pthread_join(accept_thread_, nullptr);
    for (auto& c : connections_) {
      if (c.has_worker) pthread_join(c.worker, nullptr);
      c.has_worker = false;
    }
  }

  uint16_t port() const { return port_; }

 private:
  struct Connection {
    CTcpListener* owner = nullptr;
    UniqueFd socket;
    std::string client;
    pthread_t worker{};
    bool has_worker = false;
    std::atomic<bool> alive{false};
  };

  static void* AcceptMain(void* self) {
    static_cast<CTcpListener*>(self)->AcceptLoop();
    return nullptr;
  }
  static void* WorkerMain(void* c) {
    auto* conn = static_cast<Connection*>(c);
    conn->owner->Serve(*conn);
    conn->socket.reset();
    conn->alive.store(false);
    return nullptr;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      UniqueFd s(accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      if (!s) continue;
      Connection* free_conn = nullptr;
      for (auto& c : connections_)
        if (!c.alive.load()) {
          free_conn = &c;
          break;
        }
      if (!free_conn) continue;  // every connection object is busy: closed at once
      if (free_conn->has_worker) pthread_join(free_conn->worker, nullptr);
      free_conn->has_worker = false;
      free_conn->owner = this;
      free_conn->socket = std::move(s);
      free_conn->client = address_text(peer);
      free_conn->alive.store(true);
      if (!start_thread(&free_conn->worker, &CTcpListener::WorkerMain, free_conn, kThreadStack)) {
        free_conn->socket.reset();
        free_conn->alive.store(false);
        continue;
      }
      free_conn->has_worker = true;
    }
  }

  // Serves one connection until the peer closes it, a receive fails, it stays idle for the
  // timeout, or a record cannot be framed.
  void Serve(Connection& c) {
    const int s = c.socket.get();
    std::vector<uint8_t> in(kInputBufferSize);
    std::vector<uint8_t> reply(4 + kOutputBufferSize);
    std::vector<uint8_t> joined;
    size_t start = 0, fill = 0;
    for (;;) {
      // Every complete record in the buffer is a call.
      for (;;) {
        const std::span<const uint8_t> held(in.data() + start, fill - start);
        if (held.empty()) break;
        const size_t length = rpc_record_length(held, kInputBufferSize);
        if (length == kRecordBad) return;
        if (length == kRecordNeedMore || length > held.size()) break;
        std::span<const uint8_t> call;
        if (!join_fragments(held.first(length), joined, &call)) return;
        O_Stream out(std::span<uint8_t>(reply).subspan(4));
        if (process_rpc_call(programs_, call, out, c.client, kTransportTcp)) {
          const uint32_t mark = kLastFragment | uint32_t(out.pos());
          reply[0] = uint8_t(mark >> 24);
          reply[1] = uint8_t(mark >> 16);
          reply[2] = uint8_t(mark >> 8);
          reply[3] = uint8_t(mark);
          if (!send_all(s, reply.data(), 4 + out.pos(), stop_)) return;
        }
        start += length;
      }
      if (start == fill) start = fill = 0;
      if (fill == in.size()) {
        if (start == 0) return;  // a record larger than the buffer cannot be framed
        std::memmove(in.data(), in.data() + start, fill - start);
        fill -= start;
        start = 0;
      }
      pollfd fds[2] = {{s, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      const int r = poll(fds, 2, int(kTcpIdleTimeoutMs));
      if (r == 0 || fds[1].revents) return;  // idle, or the listener stops
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const ssize_t n = recv(s, in.data() + fill, in.size() - fill, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return;
      }
      fill += size_t(n);
    }
  }

  const ProgramTable& programs_;
  std::vector<Connection> connections_;
  UniqueFd socket_;
  uint16_t port_ = 0;
  Event stop_{true};
  pthread_t accept_thread_{};
  bool started_ = false;
};

// ---------------------------------------------------------------------------------------------

CUdpListener::~CUdpListener() {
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
  std::vector<uint8_t> in(kDatagramMax), reply(kOutputBufferSize);
  for (;;) {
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
  programs_.add(prog);
  if (udp) {
    auto l = std::make_unique<CUdpListener>(programs_);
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
  tcp_.clear();
  udp_.clear();
}

std::vector<PortMapping> server_mappings(const CRPCServer& server) {
  std::vector<PortMapping> out;
  for (const CRPCProg* prog : server.programs().slots) {
    if (!prog) continue;
    for (uint32_t v = 0; v < 15; ++v) {
      if (!prog->serves(v)) continue;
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
  for (uint16_t p = 1023; p >= 600; --p) {
    local.sin_port = htons(p);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
    if (errno == EACCES) break;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(111);
  static std::atomic<uint32_t> next_xid{0x51a10000};
  const uint32_t xid = next_xid++;
  const auto call = build_portmap_call(xid, procedure, m);
  uint8_t reply[512];
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sendto(s.get(), call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return false;
    pollfd p{s.get(), POLLIN, 0};
    while (poll(&p, 1, 500) == 1) {
      const ssize_t n = recv(s.get(), reply, sizeof reply, 0);
      if (n < 0) break;
      I_Stream peek(std::span<const uint8_t>(reply, size_t(n)));
      try {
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
