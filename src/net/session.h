// Session mode of CGenericServer: one long-lived handler per connection (an FTP control
// connection, ONC RPC over TCP). The server cuts what arrives into records, by lines or by a
// length that the bytes themselves announce, and hands each record to the connection's handler
// on the connection's own thread. The handler answers through SessionIo.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quilo {

class CGenericServer;
struct ClientContext;

// Decides a record's length from the bytes seen so far (never empty): kNeedMoreBytes while they
// do not tell yet, kBadRecord when they can never start a valid record (the session then ends),
// else the record's whole length, which may be more than has been seen. Asked again as bytes
// arrive until it decides; once decided, not asked again for that record.
using RecordLength = std::function<size_t(std::string_view seen)>;
inline constexpr size_t kNeedMoreBytes = 0;
inline constexpr size_t kBadRecord = SIZE_MAX;

// How a session server frames its connections, and how many it serves at once.
struct SessionOptions {
  enum class Framing { kLines, kRecords };
  Framing framing = Framing::kLines;

  // Lines. Each byte of line_ends ends a line (the end is not part of it). When LF ends lines
  // and CR does not, a CR just before the LF is dropped too, so CRLF and LF both work. A line
  // longer than max_line bytes is not delivered: the handler hears of it once (OnOversized,
  // with its first max_line bytes) and framing goes on after the line's end.
  std::string line_ends = "\n";
  size_t max_line = 4096;
  bool skip_empty_lines = false;

  // Records. record_length decides each record's length; a record longer than max_record is
  // not delivered: the handler hears of it (OnOversized, with the bytes seen of it) and its
  // bytes are skipped. Bytes past max_record that still do not tell a length end the session.
  RecordLength record_length;
  size_t max_record = 1 << 20;

  // Connections served at once; one past it is closed as soon as it is accepted (0: no limit).
  size_t max_sessions = 0;

  static SessionOptions Lines(size_t max_line, std::string_view line_ends = "\n",
                              bool skip_empty_lines = false);
  static SessionOptions Records(RecordLength record_length, size_t max_record);
};

// Why a session ended.
enum class SessionEnd {
  kPeerClosed,     // the peer closed its side
  kClosed,         // the handler (or another thread through SessionIo) closed it
  kIdle,           // nothing arrived for the idle timeout and OnIdle let it go
  kShutdown,       // the server is stopping
  kBadRecord,      // record framing could not find a record's length
  kFailed,         // a wait or receive failed (also reported as a client event)
};

// What a handler uses to talk to its peer. Send, SendFile and Close may be called from other
// threads too, as long as they stop doing so before the handler's OnClose returns.
class SessionIo {
 public:
  SessionIo(const SessionIo&) = delete;
  SessionIo& operator=(const SessionIo&) = delete;

  // Sends all of bytes (sends from several threads do not interleave). False (errno set) when
  // the peer is gone, the server is stopping, or the peer took nothing for the idle timeout.
  bool Send(std::string_view bytes);
  // Sends length bytes of the file fd from offset on, as Send does.
  bool SendFile(int fd, uint64_t offset, uint64_t length);
  // Ends the session once the record being handled returns; wakes the session when called from
  // another thread. What was sent before still reaches the peer.
  void Close();
  bool closed() const { return closed_.load(); }

  // Time without a byte from the peer after which OnIdle is asked (0: no limit). Starts as the
  // server's client idle timeout; sends wait at most as long for the peer to take bytes.
  void SetIdleTimeout(uint32_t ms) { idle_timeout_ms_.store(ms); }
  uint32_t idle_timeout() const { return idle_timeout_ms_.load(); }

  const ClientContext& client() const { return client_; }
  const sockaddr_in& peer_address() const { return peer_; }
  const sockaddr_in& local_address() const { return local_; }  // where the peer connected to
  int socket() const;
  // True once the server is stopping; stop_fd() becomes readable then (for a handler's own
  // waits, so they end with the server).
  bool stopping() const;
  int stop_fd() const;

 private:
  friend class CGenericServer;
  SessionIo(CGenericServer& server, const ClientContext& client, const sockaddr_in& peer,
            uint32_t idle_timeout_ms);

  CGenericServer& server_;
  const ClientContext& client_;
  sockaddr_in peer_{};
  sockaddr_in local_{};
  std::atomic<uint32_t> idle_timeout_ms_{0};
  std::atomic<bool> closed_{false};
  std::mutex send_lock_;
};

// One connection's handler, made by the server's CreateSession and used on the connection's
// thread only. It is destroyed on that thread after OnClose, before the socket closes.
class ISession {
 public:
  virtual ~ISession() = default;
  // The connection is up: send a greeting here if the protocol has one.
  virtual void OnOpen(SessionIo&) {}
  // One line (without its end) or one whole record (with its length header).
  virtual void OnRecord(SessionIo& io, std::string_view record) = 0;
  // A line or record over the framing's maximum was dropped; head is its start.
  virtual void OnOversized(SessionIo&, std::string_view head) { (void)head; }
  // Nothing arrived for the idle timeout: true keeps the session.
  virtual bool OnIdle(SessionIo&) { return false; }
  // Last call; the socket is still open (unless the server is stopping).
  virtual void OnClose(SessionIo&, SessionEnd) {}
};

}  // namespace quilo
