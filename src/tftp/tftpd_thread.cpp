/*
 * Runs one transfer on its worker thread, from socket to final report. tftp_worker takes a
 * settings snapshot, then run_transfer binds a socket and connects it to the client.
 * parse_tftp_request checks the request, opens or creates the file and negotiates options, and
 * then FileSender or tftp_receive_file moves the blocks. The TransferRecord is shared with the
 * service thread: sock_mutex guards its socket so cancel and stop can send ERROR and shut it down.
 * Its stop event and stopping flag end waits, and busy, finished and worker_ended tell the service
 * thread that the record can be reaped.
 */
#include "tftp/tftpd_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "records/console_messages.h"
#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/path_layer.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "tftp/block_reader.h"
#include "tftp/dir_txt.h"
#include "tftp/error_simulator.h"
#include "tftp/md5_digest.h"
#include "tftp/micro_timer.h"
#include "tftp/send_window.h"
#include "tftp/tftp_options.h"
#include "tftp/tftp_packet.h"
#include "tftp/tftp_service.h"
#include "tftp/upload_file.h"

namespace quilo::tftp {

// Counters are read relaxed, so the entry is a console snapshot whose fields may come from
// slightly different moments.
TransferEntry TransferRecord::entry() const {
  TransferEntry e;
  e.number = number;
  e.others_at_start = others_at_start;
  e.bytes = bytes.load(std::memory_order_relaxed);
  e.recoveries = recoveries.load(std::memory_order_relaxed);
  e.file_size = file_size.load(std::memory_order_relaxed);
  e.start_time = start_time;
  e.start_time_copy = start_time;
  e.state = state.load(std::memory_order_relaxed);
  return e;
}

// Maps an errno from opening or creating a file to a TFTP error code: a missing path gives 1,
// resource exhaustion 3, anything else 2.
int open_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrNotFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    default:
      return kErrAccess;
  }
}

// The flag is set before the event so that receive_reply, which reads it after recv returns,
// reports a stop. Shutting down the read side ends a recv that is already blocked. The socket is
// tested under the lock because the worker resets it on exit.
void stop_transfer(TransferRecord& rec) {
  rec.stopping.store(true);
  rec.stop.set();
  std::lock_guard lock(rec.sock_mutex);
  if (rec.sock) ::shutdown(rec.sock.get(), SHUT_RD);
}

void send_tftp_error(TransferRecord& rec, int code) {
  std::vector<uint8_t> pkt = build_error_packet(code);
  std::lock_guard lock(rec.sock_mutex);
  // Nothing is sent once the worker has released the socket.
  if (rec.sock) ::send(rec.sock.get(), pkt.data(), pkt.size(), MSG_NOSIGNAL);
}

void send_tftp_error(TransferRecord& rec, uint16_t code, const std::string& message) {
  std::vector<uint8_t> pkt = build_error_packet(code, message);
  std::lock_guard lock(rec.sock_mutex);
  if (rec.sock) ::send(rec.sock.get(), pkt.data(), pkt.size(), MSG_NOSIGNAL);
}

namespace {

enum ParseResult { kParseFailed, kReadOack, kWriteOack, kRead, kWrite };
enum WaitResult { kWaitData = 1, kWaitTimedOut = 0, kWaitError = -1, kWaitStopped = -2 };

// Replays the lines a pure helper collected: trace entries go to the debug trace, the rest to the
// log at their level. The list is emptied so the next batch starts fresh.
void emit(LogList& log) {
  for (const LogEntry& e : log) {
    if (e.level == kLogTrace) debug_trace("%s\n", e.text.c_str());
    else log_line(e.level, "%s", e.text.c_str());
  }
  log.clear();
}

// The worker's own state of one transfer.
struct Transfer {
  explicit Transfer(TransferRecord& r) : rec(r) {}
  TransferRecord& rec;
  // A copy of the settings taken when the worker starts, so later changes do not reach this
  // transfer.
  std::unique_ptr<GlobalSettings> s;
  RequestCheck check;
  Negotiated neg;
  UniqueFd fd;    // the file sent
  PendingFile upload;  // the file received, under its temporary name until the last block
  int sock = -1;  // the record's socket, which the record owns
  uint16_t local_port = 0;
  // -1 forces the first receive_reply to set the time-out.
  int receive_timeout_s = -1;  // the socket's SO_RCVTIMEO, in whole seconds
};

// Always returns false, so callers can return its result to end the transfer.
bool tftp_file_error(Transfer& t, int code, const char* op, int err) {
  log_line(kLogFailure, "TFTP Err: File <%s> : error %d in %s; %s", t.check.name.c_str(), err, op,
           system_error_text(err));
  send_tftp_error(t.rec, code);
  return false;
}

bool stalled(Transfer& t, uint64_t progress_ms) {
  // Measured on the monotonic clock, so a change of the wall clock neither triggers nor postpones
  // the abort.
  if (monotonic_ms() - progress_ms < kStallDeadlineMs) return false;
  log_line(kLogNotable, "TFTP Err: no progress in %d s, transfer of <%s> aborted",
           static_cast<int>(kStallDeadlineMs / 1000), t.check.name.c_str());
  send_tftp_error(t.rec, kErrUndefined, "Transfer timed out");
  return true;
}

// The receive engine's wait for a datagram or the stop event. Called once per window (per
// block in lock-step), so it polls two descriptors on the stack rather than through a list.
int tftp_wait(Transfer& t, int seconds) {
  // The stop event's descriptor makes a stop wake the poll at once.
  pollfd p[2] = {{t.sock, POLLIN, 0}, {t.rec.stop.fd(), POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, seconds * 1000);
  } while (r < 0 && errno == EINTR);
  // A stopped service wins over a datagram already waiting, and the stop event wins over data on
  // the socket.
  if (!service_running(kSlotTftp)) return kWaitStopped;
  if (r < 0) return kWaitError;
  if (r == 0) return kWaitTimedOut;
  if (p[1].revents) return kWaitStopped;
  if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) return kWaitData;
  return kWaitError;
}

// Waits for the client's answer and takes it in the same call: a blocking receive with the
// wait as its time-out. Stopping the service shuts the socket down for reading, which ends the
// receive at once. Returns a WaitResult; got is the datagram's length on kWaitData.
int receive_reply(Transfer& t, int seconds, uint8_t* buf, size_t size, ssize_t* got) {
  // The option is rewritten only when the wait changes, which saves a system call per answer while
  // the time-out stays the same.
  if (t.receive_timeout_s != seconds) {
    timeval tv{seconds, 0};
    if (::setsockopt(t.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return kWaitError;
    t.receive_timeout_s = seconds;
  }
  ssize_t n;
  do {
    n = ::recv(t.sock, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  // Checked after recv returns so that the shutdown from stop_transfer, which makes recv return,
  // is read as a stop and not as data or an error.
  if (!service_running(kSlotTftp) || t.rec.stopping.load()) return kWaitStopped;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWaitTimedOut : kWaitError;
  *got = n;
  return kWaitData;
}

bool write_md5_file(Transfer& t, Md5Digest& md5) {
  std::string hex = md5.hex();
  // The digest is written beside the served file, under its name with .md5 appended.
  std::string path = t.check.file.path + ".md5";
  const bool ok = replace_file(path, hex.data(), hex.size());
  if (ok) log_line(kLogSummary, "TFTP Inf: MD5 written into <%s>", path.c_str());
  return ok;
}

void log_transfer_summary(Transfer& t, bool read, uint32_t blocks) {
  const std::string win =
      t.neg.window_option ? strprintf(" winSz=%d", static_cast<int>(t.neg.window)) : std::string();
  log_line(kLogSummary, "TFTP Inf: <%s>: %s blks=%d blkSz=%d%s, Total %d bytes in %ds, err recovery=%d ",
           t.check.name.c_str(), read ? "sent" : "rcvd", static_cast<int>(blocks),
           static_cast<int>(t.neg.blksize), win.c_str(), static_cast<int>(t.rec.bytes.load()),
           static_cast<int>(time(nullptr) - t.rec.start_time),
           static_cast<int>(t.rec.recoveries.load()));
  // The information beep has no place in a headless service.
}

SimulatorConfig simulator_of(const GlobalSettings& s) {
  SimulatorConfig c;
  // An empty rule leaves the default config.
  if (s.TFTP_ErrorSimulator[0]) error_simulator_parse(s.TFTP_ErrorSimulator, &c);
  return c;
}

// The send engine of one read. Each round sends what the window allows, then waits for the
// client's answer and asks the window whether the transfer goes on.
class FileSender {
 public:
  explicit FileSender(Transfer& t);
  bool run();

 private:
  // Without a gap or a simulator a window goes out as one read and one sendmmsg.
  bool send_window_batch();
  // Block by block: the gap between packets and the error simulator apply here.
  bool send_blocks();
  // Waits for the client's answer and feeds it to the window. False when the transfer ends
  // here: the service stops or the client sent ERROR.
  bool take_answer();
  // Adds a block to the digest when it is the next one the digest needs (a block sent again
  // is not hashed twice).
  void hash(uint32_t blk, const uint8_t* bytes, size_t len) {
    if (md5_ && blk == next_hash_) {
      md5_->update(bytes, len);
      ++next_hash_;
    }
  }

  Transfer& t_;
  TransferRecord& rec_;
  const GlobalSettings& s_;
  const uint32_t blksize_;
  const uint32_t n_;  // block count
  SendWindow w_;
  MicroTimer timer_;
  std::unique_ptr<Md5Digest> md5_;
  uint32_t next_hash_ = 1;
  SimulatorConfig sim_;
  DropList drops_;
  std::vector<uint8_t> data_;  // one DATA packet
  BlockReader reader_;
  uint8_t reply_[kReplyBuffer];
  uint64_t progress_ms_ = monotonic_ms();  // when the window last moved
  bool progressed_ = false;  // the last answer moved it
  LogList log_;
  const bool batch_;
  std::vector<uint8_t> window_data_;
  std::vector<std::array<uint8_t, 4>> headers_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

FileSender::FileSender(Transfer& t)
    : t_(t),
      rec_(t.rec),
      s_(*t.s),
      blksize_(t.neg.blksize),
      n_(block_count(t.neg.file_size, blksize_)),
      w_(n_, t.neg.window, t.neg.window_option, !t.neg.oack.empty()),
      timer_(s_.TFTP_MinInterFrameDelay > 0 ? static_cast<uint32_t>(s_.TFTP_MinInterFrameDelay) : 0),
      md5_(rec_.md5 ? std::make_unique<Md5Digest>() : nullptr),
      sim_(simulator_of(s_)),
      data_(4 + blksize_),
      reader_(t.fd.get(), blksize_),
      batch_(timer_.gap_us() == 0 && sim_.mode == kSimOff && w_.window() > 1) {
  // Batch mode preallocates a whole window: its data, one header and two iovecs per block, and one
  // mmsghdr per block.
  if (batch_) {
    window_data_.resize(size_t{w_.window()} * blksize_);
    headers_.resize(w_.window());
    iov_.resize(2 * size_t{w_.window()});
    msgs_.resize(w_.window());
  }
}

bool FileSender::send_window_batch() {
  const uint32_t first = w_.next();
  uint32_t count = 0;
  // Counts the blocks the window lets out by running a copy of it, so w_ itself advances only as
  // each block is prepared.
  for (SendWindow probe = w_; probe.must_send(); probe.block_sent()) ++count;
  // One read covers all the blocks, which are consecutive in the file. Example: blksize 512, first
  // block 5 and four blocks read 2048 bytes from offset 2048.
  ssize_t read = pread_full(t_.fd.get(), window_data_.data(), size_t{count} * blksize_,
                            uint64_t{first - 1} * blksize_);
  if (read < 0) return tftp_file_error(t_, 0, "ReadFile", errno);
  const size_t got = static_cast<size_t>(read);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t blk = first + i;
    size_t off = size_t{i} * blksize_;
    // A read cut short by end of file gives the last block fewer bytes and any block beyond it
    // zero bytes, as the final empty DATA needs.
    size_t len = got > off ? std::min<size_t>(blksize_, got - off) : 0;
    hash(blk, window_data_.data() + off, len);
    build_data_header(headers_[i].data(), blk);
    iov_[2 * i] = {headers_[i].data(), 4};
    iov_[2 * i + 1] = {window_data_.data() + off, len};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[2 * i];
    msgs_[i].msg_hdr.msg_iovlen = 2;
    rec_.bytes.fetch_add(static_cast<uint32_t>(len), std::memory_order_relaxed);
    w_.block_sent();
  }
  // sendmmsg may take fewer messages than given, so the loop goes on from the first one not yet
  // taken.
  for (uint32_t done = 0; done < count;) {
    int sent = ::sendmmsg(t_.sock, msgs_.data() + done, count - done, MSG_NOSIGNAL);
    if (sent <= 0) return tftp_file_error(t_, 0, "send", errno);
    done += static_cast<uint32_t>(sent);
  }
  return true;
}

bool FileSender::send_blocks() {
  while (w_.must_send()) {
    const uint32_t blk = w_.next();
    ssize_t len = reader_.read(blk, data_.data() + 4);
    if (len < 0) return tftp_file_error(t_, 0, "ReadFile", errno);
    hash(blk, data_.data() + 4, static_cast<size_t>(len));
    build_data_header(data_.data(), blk);
    // keep_gap waits out the minimum inter-frame delay before each packet.
    timer_.keep_gap();
    // The simulator drops only while w_.rounds() is zero, so a dropped block goes out normally
    // when it is resent. Its bytes are still counted as sent.
    if (sim_.mode != kSimOff && w_.rounds() == 0 && error_simulator_drop(sim_, blk, n_, drops_)) {
      log_line(kLogNotable, "TFTP Inf: dropping packet #%d", static_cast<int>(blk));
      if (sim_.delay_ms) sleep_ms(static_cast<int>(sim_.delay_ms));
    } else {
      ssize_t sent = ::send(t_.sock, data_.data(), static_cast<size_t>(len) + 4, MSG_NOSIGNAL);
      if (sent != len + 4) return tftp_file_error(t_, 0, "send", errno);
    }
    rec_.bytes.fetch_add(static_cast<uint32_t>(len), std::memory_order_relaxed);
    w_.block_sent();
  }
  return true;
}

bool FileSender::take_answer() {
  ssize_t got = 0;
  // The wait comes from the negotiated timeout and the time-outs so far. After a time-out it is
  // cut to the time left before the stall deadline, but never below one second.
  int wait = tftp_wait_seconds(static_cast<int>(t_.neg.timeout), w_.timeouts());
  if (w_.timeouts() > 0) wait = std::max(1, stall_wait_seconds(wait, progress_ms_, monotonic_ms()));
  // Saved so that a change of base after the ACK marks progress.
  const uint32_t base = w_.base();
  progressed_ = false;
  int r = receive_reply(t_, wait, reply_, sizeof reply_, &got);
  if (r == kWaitStopped) return false;
  if (r == kWaitTimedOut) {
    w_.on_timeout(&log_);
  } else if (r == kWaitError) {
    tftp_file_error(t_, 0, "select", errno);
    // A receive error is handled like a time-out, so the window resends.
    w_.on_timeout(&log_);
  } else {
    ByteReader in(reply_, static_cast<size_t>(got));
    const uint16_t op = in.u16be();
    const uint16_t number = in.u16be();  // the block of an ACK, the code of an ERROR
    // A reply shorter than four bytes is logged and otherwise ignored, and the window keeps
    // waiting.
    if (!in.ok()) {
      log_line(kLogNotable, "TFTP Err: rcvd packet too short");
    } else if (op == kError) {
      const std::string msg = packet_text(in.rest());
      log_line(kLogNotable, "TFTP Err: Peer returns ERROR <%s> -> aborting transfer", msg.c_str());
      return false;
    } else if (op != kAck) {
      log_line(kLogSummary, "TFTP Inf: ignore unknown opcode %d received", op);
    } else {
      w_.on_ack(number, &log_);
      // The next window starts without waiting out a gap behind the ACK's round trip.
      if (w_.base() != base) {
        progressed_ = true;
        progress_ms_ = monotonic_ms();
      }
    }
  }
  emit(log_);
  return true;
}

bool FileSender::run() {
  for (;;) {
    if (batch_ && w_.must_send() && !send_window_batch()) return false;
    if (!send_blocks()) return false;
    if (!take_answer()) return false;
    // Only an answer that did not move the window can run into the stall deadline.
    if (!progressed_ && stalled(t_, progress_ms_)) return false;
    // Stored both before and after end_test, so the record also holds any change that end_test
    // makes.
    rec_.recoveries.store(w_.recoveries(), std::memory_order_relaxed);
    EngineEnd e = w_.end_test(s_.TFTP_MaxRetransmit, s_.TFTP_IgnoreLastPacketAck == 1, t_.check.name, &log_);
    rec_.recoveries.store(w_.recoveries(), std::memory_order_relaxed);
    emit(log_);
    if (e == EngineEnd::kContinue) continue;
    if (e == EngineEnd::kSuccess) {
      if (md5_) write_md5_file(t_, *md5_);
      // base is one past the last acknowledged block, so base - 1 is the number of blocks sent.
      log_transfer_summary(t_, true, w_.base() - 1);
      return true;
    }
    // Any other end sends ERROR 0 before giving up.
    send_tftp_error(rec_, kErrUndefined);
    return false;
  }
}

bool tftp_send_file(Transfer& t) {
  FileSender sender(t);
  return sender.run();
}

bool upload_size_differs(Transfer& t, uint64_t written) {
  log_line(kLogNotable, "TFTP Err: <%s>: %llu bytes received, %llu announced; file not kept", t.check.name.c_str(),
           static_cast<unsigned long long>(written), static_cast<unsigned long long>(t.neg.file_size));
  send_tftp_error(t.rec, kErrUndefined, "Size differs from tsize");
  return false;
}

bool commit_upload(Transfer& t, uint64_t written) {
  if (t.neg.tsize_announced && written != t.neg.file_size) return upload_size_differs(t, written);
  if (!t.upload.commit()) return tftp_file_error(t, open_error_code(errno), "rename", errno);
  return true;
}

bool tftp_receive_file(Transfer& t, bool oack_sent) {
  TransferRecord& rec = t.rec;
  const GlobalSettings& s = *t.s;
  const uint32_t blksize = t.neg.blksize;
  // The expected block count comes from the announced size, if a tsize was announced.
  ReceiveWindow w(blksize, t.neg.window, block_count(t.neg.file_size, blksize), t.neg.tsize_announced);
  uint8_t ack[4];
  // When an OACK was sent, it stands as the answer to the WRQ; otherwise ACK 0 invites the first
  // DATA.
  if (!oack_sent) {
    build_ack(ack, 0);
    if (::send(t.sock, ack, 4, MSG_NOSIGNAL) != 4) return tftp_file_error(t, 0, "send", errno);
  }
  std::unique_ptr<Md5Digest> md5;
  if (rec.md5) md5 = std::make_unique<Md5Digest>();
  // One byte more than the largest DATA tells an over-long datagram apart.
  std::vector<uint8_t> buf(kDataBuffer + 1);
  LogList log;
  uint64_t progress_ms = monotonic_ms();
  // The temporary file's descriptor; data goes there until the upload is committed.
  const int out = t.upload.fd();

  for (;;) {
    int wait = tftp_wait_seconds(static_cast<int>(t.neg.timeout), w.timeouts());
    if (w.timeouts() > 0) wait = std::max(1, stall_wait_seconds(wait, progress_ms, monotonic_ms()));
    int r = tftp_wait(t, wait);
    if (r == kWaitStopped) return false;
    bool send_ack = false;
    // A time-out or a wait error resends the last ACK, which prompts the client to resend what was
    // lost.
    if (r == kWaitTimedOut || r == kWaitError) {
      if (r == kWaitError) tftp_file_error(t, 0, "select", errno);
      w.on_timeout(&log);
      send_ack = true;
    } else {
      ssize_t got = ::recv(t.sock, buf.data(), buf.size(), 0);
      if (got < 0) return tftp_file_error(t, 0, "recv", errno);
      ByteReader in(buf.data(), static_cast<size_t>(got));
      const uint16_t op = in.u16be();
      const uint16_t block = in.u16be();
      if (!in.ok()) {
        log_line(kLogNotable, "TFTP Err: received packet too short");
        send_tftp_error(rec, kErrIllegalOp);
        return false;
      }
      // Any packet other than DATA, ERROR included, ends the upload with ERROR 4.
      if (op != kData) {
        if (const char* name = opcode_name(op))
          log_line(kLogNotable, "TFTP Err: Peer sent unexpected packet type: %s", name);
        else
          log_line(kLogNotable, "TFTP Err: Peer sent unexpected packet type: %d", op);
        send_tftp_error(rec, kErrIllegalOp);
        return false;
      }
      const std::span<const uint8_t> data = in.rest();
      const uint32_t len = static_cast<uint32_t>(data.size());
      if (len > blksize) {
        // Not a last block: a DATA never carries more than the size both sides agreed.
        log_line(kLogNotable, "TFTP Err: DATA block #%d of %d bytes exceeds the block size %d, file <%s>",
                 block, static_cast<int>(len), static_cast<int>(blksize), t.check.name.c_str());
        send_tftp_error(rec, kErrIllegalOp, "Block longer than the block size");
        return false;
      }
      // The window decides whether this block is the next one to write and whether it gets an ACK;
      // a duplicate block is not written.
      ReceiveWindow::Action a = w.on_data(block, len, &log);
      if (a.write) {
        if (!write_all(out, data.data(), len)) {
          emit(log);
          return tftp_file_error(t, kErrDiskFull, "write", errno);
        }
        if (md5) md5->update(data.data(), len);
        rec.bytes.fetch_add(len, std::memory_order_relaxed);
        progress_ms = monotonic_ms();
        // More than announced, or a last block short of it: refused before it is acknowledged.
        if (t.neg.tsize_announced && (w.written() > t.neg.file_size ||
                                      (len < blksize && w.written() != t.neg.file_size)))
          return upload_size_differs(t, w.written());
        // The file is in place under its name before the client hears that it is.
        if (w.complete() && !commit_upload(t, w.written())) return false;
      } else if (stalled(t, progress_ms)) {
        return false;
      }
      send_ack = a.ack;
    }
    if (send_ack) {
      build_ack(ack, w.take_ack());
      ::send(t.sock, ack, 4, MSG_NOSIGNAL);
    }
    rec.recoveries.store(w.recoveries(), std::memory_order_relaxed);
    EngineEnd e = w.end_test(s.TFTP_MaxRetransmit, t.check.name, &log);
    emit(log);
    if (e == EngineEnd::kContinue) {
      // A round that brought no data also checks the stall deadline.
      if (r != kWaitData && stalled(t, progress_ms)) return false;
      continue;
    }
    if (e == EngineEnd::kSuccess) {
      // An upload that did not become complete on a block is committed here.
      if (!t.upload.committed() && !commit_upload(t, w.written())) return false;
      if (md5) write_md5_file(t, *md5);
      log_transfer_summary(t, false, w.base() - 1);
      // The new file is now in place, so cached path lookups are dropped.
      path_cache_clear();
      return true;
    }
    send_tftp_error(rec, kErrUndefined);
    return false;
  }
}

FileLookup lookup_name(const std::string& root, const std::string& name, int level) {
  // resolve_below_root decides inside. stat follows links, so exists, type and size describe the
  // link's target.
  ResolvedPath r = resolve_below_root(root, name);
  FileLookup f;
  f.path = r.path;
  f.inside = r.inside;
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0) {
    f.exists = true;
    f.is_directory = S_ISDIR(st.st_mode);
    f.size = static_cast<uint64_t>(st.st_size);
  }
  (void)level;
  return f;
}

// A write's announced size: a malformed one is refused (ERROR 8, RFC 2347), one the disk
// cannot hold gets ERROR 3 (RFC 2349) before any data is taken.
bool upload_size_acceptable(Transfer& t) {
  if (t.neg.tsize_invalid) {
    log_line(kLogNotable, "TFTP Err: WRQ <%s> refused: invalid tsize", t.check.name.c_str());
    // Code 8 is the option refusal of RFC 2347, sent with its own message.
    send_tftp_error(t.rec, 8, "Invalid tsize");
    return false;
  }
  if (!t.neg.tsize_announced) return true;
  struct statvfs fs {};
  const uint64_t blocks = t.neg.file_size / t.neg.blksize;
  // The block count, blocks + 1, must stay within uint32. If fstatvfs fails, only that limit is
  // tested. Example: blksize 512 and tsize 10^12 make about 1.95 billion blocks, which passes if
  // the disk has room.
  if (blocks >= 0xFFFFFFFEu ||
      (::fstatvfs(t.upload.fd(), &fs) == 0 && t.neg.file_size > uint64_t{fs.f_bavail} * fs.f_frsize)) {
    log_line(kLogNotable, "TFTP Err: WRQ <%s> refused: tsize %llu bytes exceeds the space free", t.check.name.c_str(),
             static_cast<unsigned long long>(t.neg.file_size));
    send_tftp_error(t.rec, kErrDiskFull);
    return false;
  }
  return true;
}

ParseResult parse_tftp_request(Transfer& t) {
  TransferRecord& rec = t.rec;
  const GlobalSettings& s = *t.s;
  RequestSettings rs;
  // The worker's settings snapshot is copied field by field into the settings the pure helpers
  // read.
  rs.security_level = s.TFTP_SecurityLevel;
  rs.translate_unix_names = s.TFTP_TranslateUnixFileNames != 0;
  rs.backslash_virtual_root = s.TFTP_BackSlashAsVirtualRoot != 0;
  rs.dir_text_file = s.TFTP_DirTextFile != 0;
  rs.working_directory = s.working_directory;
  rs.negotiate_options = s.tftp_negotiate_options != 0;
  rs.pxe_compatibility = s.tftp_pxe_compatibility != 0;
  rs.limit_blksize = s.TFTP_LimitNegotiatedBlksize;
  rs.limit_windowsize = s.TFTP_LimitNegotiatedWindowsize;
  rs.timeout = s.TFTP_Timeout;
  rs.port_option = s.TFTP_SupportForPortOption == 1;
  rs.tftp_port = s.TFTP_Port;

  LogList log;
  std::string root = s.working_directory;
  t.check = check_tftp_request(
      rec.request, rs,
      [&](const std::string& name) { return lookup_name(root, name, rs.security_level); }, &log);
  emit(log);
  // The directory listing is rewritten before the check's verdict is read, and the path cache is
  // cleared so lookups see the new file.
  if (t.check.write_dir_txt) {
    write_dir_txt(root);
    path_cache_clear();
  }
  if (!t.check.ok) {
    send_tftp_error(rec, t.check.error_code);
    return kParseFailed;
  }

  bool read = t.check.opcode == kRrq;
  const std::string& path = t.check.file.path;
  uint64_t size = 0;
  bool opened = false;
  // is_temp_name matches the names that uploads use while pending.
  if (is_temp_name(path)) {
    // An upload in progress is neither served nor written to by name.
    tftp_file_error(t, kErrNotFound, "CreateFile", ENOENT);
    return kParseFailed;
  }
  if (read) {
    // Without blocking: opening a FIFO for reading would wait for a writer.
    t.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (t.fd && ::fstat(t.fd.get(), &st) != 0) t.fd.reset();
    // Only regular files are served. A directory gives EISDIR and any other type EINVAL, and
    // open_error_code maps both to ERROR 2.
    if (t.fd && !S_ISREG(st.st_mode)) {
      t.fd.reset();
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (t.fd) size = static_cast<uint64_t>(st.st_size);
    opened = static_cast<bool>(t.fd);
  } else {
    // The upload goes to a temporary file beside the final name; the old file stays as it
    // is until the last block has arrived.
    struct stat st {};
    // lstat does not follow a link, so a directory found at the name itself is refused with EISDIR
    // before any temporary file exists.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    else opened = t.upload.create(path);
  }
  if (!opened) {
    int err = errno;
    tftp_file_error(t, open_error_code(err), "CreateFile", err);
    return kParseFailed;
  }
  // Negotiation comes after opening so that a read's tsize can answer with the real size.
  NegotiationInput in{read, size, t.local_port};
  t.neg = negotiate_options(rec.request, t.check.options_at, rs, in, &log);
  emit(log);
  if (!read && !upload_size_acceptable(t)) return kParseFailed;
  // The record holds only the low 32 bits of the size.
  rec.file_size.store(static_cast<uint32_t>(t.neg.file_size), std::memory_order_relaxed);
  bool oack = !t.neg.oack.empty();
  if (read) return oack ? kReadOack : kRead;
  return oack ? kWriteOack : kWrite;
}

ssize_t udp_send_from_port(int port, const sockaddr_in& to, const uint8_t* bytes, size_t len) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  int on = 1;
  // SO_REUSEADDR lets this socket share the service port with the listening socket.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
    debug_trace("UdpSend: Port %d may be reused\n", port);
  else
    debug_trace("setsockopt error\n");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound to any local address on the given port.
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  debug_trace("UdpSend bind returns %d (error %d)\n", rc, rc ? errno : 0);
  if (rc != 0) return -1;
  ssize_t sent = ::sendto(s.get(), bytes, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  debug_trace("sendto returns %d\n", static_cast<int>(sent));
  return sent;
}

bool send_oack(Transfer& t) {
  const std::vector<uint8_t>& o = t.neg.oack;
  log_line(kLogDetail10, "TFTP Inf: send OACK %d bytes", static_cast<int>(o.size()));
  // reply_port is set only when udpport was acknowledged; otherwise the OACK goes out through the
  // connected transfer socket.
  ssize_t sent = t.neg.reply_port
                     ? udp_send_from_port(static_cast<int>(t.neg.reply_port), t.rec.client, o.data(), o.size())
                     : ::send(t.sock, o.data(), o.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(o.size())) {
    log_line(kLogFailure, "TFTP Err: send : Error %d", errno);
    return false;
  }
  return true;
}

// Steps 2 to 7 of the worker: socket, parse, engine, end record.
void run_transfer(Transfer& t) {
  TransferRecord& rec = t.rec;
  const GlobalSettings& s = *t.s;
  UniqueFd owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) {
    log_line(kLogFailure, "TFTP Err: socket returns %d: <%s>", errno, system_error_text(errno));
    return;
  }
  const int sock = owned.get();
  {
    // Stored in the record under the lock so cancel and stop can use it; t.sock keeps the raw
    // descriptor for the engines.
    std::lock_guard lock(rec.sock_mutex);
    rec.sock = std::move(owned);
  }
  t.sock = sock;
  int p = s.TFTP_LowestUDPPort;
  // A lowest port other than 69 must lie in 1024..highest, otherwise the system picks the port.
  // Example: with lowest 5000 and highest 5002, ports 5000, 5001 and 5002 are tried in turn while
  // each is in use.
  if (p != 69 && (p < 1024 || p > s.TFTP_HighestUDPPort)) p = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  for (;;) {
    local.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
    // Port 0 is never retried, and a busy last port of the range ends the search.
    if (errno == EADDRINUSE && p != 0 && p < s.TFTP_HighestUDPPort) {
      ++p;
      continue;
    }
    log_line(kLogFailure, "TFTP Err: bind returns %d: <%s>", errno, system_error_text(errno));
    return;
  }
  socklen_t alen = sizeof local;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &alen);
  t.local_port = ntohs(local.sin_port);
  // Connected to the client's address and port, so send needs no address and recv takes only that
  // peer's datagrams.
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&rec.client), sizeof rec.client) != 0) {
    log_line(kLogFailure, "TFTP Err: connect returns %d: <%s>", errno, system_error_text(errno));
    // Waits on the stop event for up to 10 s before the record is released.
    rec.stop.wait(10000);
    return;
  }
  ParseResult pr = parse_tftp_request(t);
  if (pr == kParseFailed) return;

  // Set only after the request has passed; the start record sent next carries the opcode, the
  // client and the name.
  rec.state.store(kStateRunning);
  auto start = encode_start_record(rec.entry(), static_cast<uint32_t>(t.check.opcode),
                                   rec.client.sin_addr.s_addr, rec.client.sin_port, t.check.name);
  console_send(kMsgTransferStart, start.data(), start.size(), true);
  bool ok = false;
  switch (pr) {
    case kReadOack: ok = send_oack(t) && tftp_send_file(t); break;
    case kWriteOack: ok = send_oack(t) && tftp_receive_file(t, true); break;
    case kRead: ok = tftp_send_file(t); break;
    case kWrite: ok = tftp_receive_file(t, false); break;
    default: break;
  }
  debug_trace("TFTP Inf: return from thread\n");
  rec.state.store(ok ? kStateEnded : kStateFailed);
  // No end record is sent while the service is stopping.
  if (service_running(kSlotTftp)) {
    auto end = encode_transfer_entry(rec.entry());
    console_send(kMsgTransferEnd, end.data(), end.size(), true);
  }
}

}  // namespace

void tftp_worker(std::shared_ptr<TransferRecord> recp) {
  TransferRecord& rec = *recp;
  // Recorded for the service thread's log lines.
  rec.thread_id = static_cast<pid_t>(gettid());
  // A worker that starts while the service is stopping does nothing but release its record.
  if (service_running(kSlotTftp)) {
    Transfer t(rec);
    t.s = std::make_unique<GlobalSettings>(settings_snapshot());
    run_transfer(t);
  }
  {
    // Released under the lock so a concurrent cancel or stop never sends on a closed descriptor.
    std::lock_guard lock(rec.sock_mutex);
    rec.sock.reset();
  }
  debug_trace("TFTP Inf: worker thread leaving %d\n", static_cast<int>(rec.thread_id.load()));
  // busy is cleared before finished is set and the service thread is woken, so stop_workers and
  // reap_finished already see the record as done.
  rec.busy.store(false);
  rec.finished.set();
  worker_ended();
}

}  // namespace quilo::tftp
