/*
 * Runs one TFTP GET or PUT. start() checks the options, opens the local file, sets up the receive
 * buffers and socket, resolves the server and sends the request, in that order, each step ending
 * the transfer through refuse() when it fails. After that, datagrams enter through on_datagram()
 * or run(), then go through receive() and handle_datagram() to get_datagram() or put_datagram(),
 * and timer expiries go to on_timer(). These paths share cur_, base_, window_ and expiries_ as the
 * window state. finish() and fail() end the transfer and close the socket and the file through
 * stop().
 */
#include "tftp/tftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes.h"
#include "platform/file_io.h"
#include "platform/log_sink.h"
#include "platform/text.h"
#include "tftp/tftp_packet.h"

namespace quilo::tftp {

namespace {

int64_t now_ms() { return static_cast<int64_t>(now_ns() / 1'000'000); }

// Only counts of 2 and above take "s", so 0 reads as "0 block".
std::string plural(uint32_t n) { return n >= 2 ? "s" : ""; }

bool begins_with_digit(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

TftpClient::TftpClient(LogFn log) : log_(std::move(log)) {}

TftpClient::~TftpClient() { stop(); }

// One block more than the full blocks, because TFTP ends on a short block. For example, 1024 bytes
// at blksize 512 gives 3, and the third block is empty.
uint32_t TftpClient::block_count() const {
  return static_cast<uint32_t>(file_size_ / blksize_ + 1);
}

// deadline_ms_ at -1 stops run() from calling on_timer(). Resetting both descriptors closes the
// socket and the local file.
void TftpClient::stop() {
  deadline_ms_ = -1;
  sock_.reset();
  fd_.reset();
}

void TftpClient::restart_timer() { deadline_ms_ = now_ms() + kTimerMs; }

void TftpClient::send_bytes(const uint8_t* p, size_t n) {
  // After the first answer the socket is connected to the server's transfer port. Before that,
  // every datagram goes to server_ by address.
  if (connected_) ::send(sock_.get(), p, n, MSG_NOSIGNAL);
  else ::sendto(sock_.get(), p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
}

void TftpClient::send_ack(uint16_t block) {
  uint8_t ack[4];
  build_ack(ack, block);
  // last_ack_ remembers the latest ACK sent, whichever path sent it.
  last_ack_ = block;
  send_bytes(ack, 4);
}

bool TftpClient::refuse(const std::string& why) {
  message_ = why;
  finished_ = true;
  return false;
}

// Size texts that don't begin with a digit are neither checked nor proposed. A valid windowsize
// becomes proposed_window_, the largest window an OACK may grant; without one, proposed_window_
// stays 1.
bool TftpClient::check_options() {
  const ClientOptions& o = o_;
  if (o.direction == kClientGet) {
    if (o.server.empty()) return refuse("Error: \nGET command requires a target TFTP Server");
    if (o.remote_file.empty()) return refuse("Error: \nGET command requires a Remote File");
    if (o.local_file.empty()) return refuse("Error: \nGET command requires a valid Local File");
  } else {
    struct stat st {};
    if (o.server.empty()) return refuse("Error: \nPUT command requires a target TFTP Server");
    // A PUT needs a local path that exists and is not a directory.
    if (o.local_file.empty() || ::stat(o.local_file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return refuse("Error: \nPUT command requires a valid Local File");
  }
  if (begins_with_digit(o.blksize)) {
    long v = strtol(o.blksize.c_str(), nullptr, 10);
    if (v < 512 || v > 16384)
      return refuse("Error: \nBlocksize should be any number between 512 and 16348\nDefault: 1468");
  }
  if (begins_with_digit(o.windowsize)) {
    long v = strtol(o.windowsize.c_str(), nullptr, 10);
    if (v < 1 || v > 64)
      return refuse("Error: \nWindowsize should be any number between 1 and 64\nDefault: 8");
    proposed_window_ = static_cast<uint32_t>(v);
  }
  return true;
}

bool TftpClient::open_local_file() {
  struct stat st {};
  // For a GET, local_path_ may grow a file name below. Both GET and PUT messages use it.
  local_path_ = o_.local_file;
  if (o_.direction == kClientGet) {
    // A directory receives the file under the remote name's last part.
    if (::stat(local_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string leaf = o_.remote_file;
      // Both '/' and '\' count as separators, so "dir\boot.img" yields "boot.img".
      size_t cut = leaf.find_last_of("\\/");
      if (cut != std::string::npos) leaf = leaf.substr(cut + 1);
      local_path_ += "/" + leaf;
    }
    // The command line has nobody to ask "Local File exists, overwrite it ?": it overwrites.
    fd_.reset(::open(local_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_)
      return refuse(strprintf("Error opening file %s for writing\nreturn code is %d (%s)",
                              local_path_.c_str(), errno, strerror(errno)));
    return true;
  }
  // For a PUT the file size is read from the open descriptor. It is then both the tsize announced
  // and the base of block_count().
  fd_.reset(::open(local_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_ || ::fstat(fd_.get(), &st) != 0)
    return refuse(strprintf("Error opening file %s for reading\nreturn code is %d (%s)",
                            local_path_.c_str(), errno, strerror(errno)));
  file_size_ = static_cast<uint64_t>(st.st_size);
  size_known_ = true;
  return true;
}

void TftpClient::prepare_buffers() {
  timer_ = std::make_unique<MicroTimer>(o_.delay_us);
  md5_ = std::make_unique<Md5Digest>();
  // Every receive slot is kDataBuffer bytes, and the same buffer serves recvfrom, which takes it
  // whole.
  buf_.assign(kReceiveBatch * kDataBuffer, 0);
  // One slot of buf_ per datagram; the kernel writes only the lengths and flags back.
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    iov_[i] = {buf_.data() + i * kDataBuffer, kDataBuffer};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  out_.clear();
  out_.reserve(kOutputBuffer);
}

bool TftpClient::open_socket() {
  sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock_) {
    int err = errno;
    stop();
    return refuse(strprintf("Can't create client socket.\nError code %d (%s)", err, strerror(err)));
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  return true;
}

bool TftpClient::resolve_server() {
  server_.sin_family = AF_INET;
  server_.sin_port = htons(o_.port);
  // A dotted address is used as it stands. Only other text goes to getaddrinfo, which takes the
  // first IPv4 result.
  if (inet_aton(o_.server.c_str(), &server_.sin_addr) != 0) return true;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(o_.server.c_str(), nullptr, &hints, &res) != 0 || !res) {
    stop();
    return refuse("Host is unknown or invalid");
  }
  server_.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

std::string TftpClient::remote_name() const {
  if (o_.direction == kClientGet || !o_.remote_file.empty()) return o_.remote_file;
  if (o_.full_path_as_remote) return o_.local_file;
  size_t cut = o_.local_file.find_last_of("\\/");
  return cut == std::string::npos ? o_.local_file : o_.local_file.substr(cut + 1);
}

bool TftpClient::send_request() {
  const bool get = o_.direction == kClientGet;
  std::vector<std::pair<std::string, std::string>> options;
  if (begins_with_digit(o_.blksize)) options.emplace_back("blksize", o_.blksize);
  if (begins_with_digit(o_.windowsize)) options.emplace_back("windowsize", o_.windowsize);
  // A GET proposes tsize 0 to ask the server for the size, and a PUT announces file_size_.
  options.emplace_back("tsize", std::to_string(get ? 0 : file_size_));
  const std::vector<uint8_t> req = build_request(get ? kRrq : kWrq, remote_name(), options);
  // The request goes to o_.port by address. The server answers from another port, which receive()
  // adopts.
  if (::sendto(sock_.get(), req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&server_),
               sizeof server_) != static_cast<ssize_t>(req.size())) {
    int err = errno;
    stop();
    return refuse(strprintf("can not send data packet.\n%s\nError code %d (%s)",
                            "TFTP server may have been stopped", err, strerror(err)));
  }
  return true;
}

// Results of any earlier transfer are cleared first, so message() only describes this call.
bool TftpClient::start(const ClientOptions& o) {
  o_ = o;
  finished_ = ok_ = false;
  message_.clear();
  if (!check_options()) return false;
  const bool get = o_.direction == kClientGet;
  if (log_) log_(kLogNotable, strprintf("TFTPC Inf: %s %s", get ? "GET" : "PUT",
                                        get ? o_.remote_file.c_str() : o_.local_file.c_str()));
  if (!open_local_file()) return false;
  prepare_buffers();
  if (!open_socket() || !resolve_server() || !send_request()) return false;
  start_ms_ = now_ms();
  start_ns_ = now_ns();
  restart_timer();
  return true;
}

void TftpClient::read_oack(const uint8_t* p, size_t n) {
  // The pairs after the opcode, within the first 512 bytes; a name or value without its NUL
  // ends the list.
  ByteReader in(p, n < 512 ? n : 512);
  in.skip(2);
  bool got_blksize = false, got_window = false, got_tsize = false;
  // window_ falls back to 1 (lock-step) unless this OACK grants a windowsize. A grant is taken
  // only from 1 up to the proposed window.
  window_ = 1;
  while (in.remaining() > 0) {
    const std::string_view name = in.cstring();
    const std::string v(in.cstring());
    if (!in.ok()) break;
    if (iequals(name, "blksize")) {
      long b = strtol(v.c_str(), nullptr, 10);
      // Values outside 8..65464, the blksize option's range, are ignored, and blksize_ keeps its
      // value (512 unless set).
      if (b >= 8 && b <= 65464) { blksize_ = static_cast<uint32_t>(b); got_blksize = true; }
    } else if (iequals(name, "windowsize")) {
      long w = strtol(v.c_str(), nullptr, 10);
      if (w >= 1 && static_cast<uint32_t>(w) <= proposed_window_) { window_ = static_cast<uint32_t>(w); got_window = true; }
    } else if (iequals(name, "tsize")) {
      // tsize is taken only on a GET. A PUT keeps its own file size.
      if (o_.direction == kClientGet) {
        file_size_ = strtoull(v.c_str(), nullptr, 10);
        size_known_ = true;
        got_tsize = true;
      }
    }
  }
  if (o_.direction == kClientGet) {
    // Every OACK of a read is answered with ACK 0, not only one that carries tsize: a server
    // that acknowledged other options waits for it.
    send_ack(0);
    restart_timer();
  }
  if (log_) {
    std::string line = "TFTPC Inf:";
    line += strprintf(got_blksize ? " Ack Blksize = %d" : " Default Blksize = %d", static_cast<int>(blksize_));
    line += strprintf(got_window ? ", Ack Windowsize = %d" : ", Default Windowsize = %d", static_cast<int>(window_));
    line += got_tsize || o_.direction == kClientPut
                ? strprintf(", Ack Filesize = %d", static_cast<int>(file_size_))
                : std::string(", Ack Filesize = ?");
    log_(kLogNotable, line);
  }
}

void TftpClient::on_datagram() { receive(false); }

int TftpClient::receive(bool wait) {
  if (finished_ || !sock_) return 0;
  if (!connected_) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // Before the first answer, one datagram is taken with recvfrom so that its sender can be
    // learned.
    ssize_t n = ::recvfrom(sock_.get(), buf_.data(), buf_.size(), wait ? 0 : MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return 0;
    // The first answer fixes the server's transfer port.
    server_ = from;
    // If connect fails, connected_ stays false and send_bytes keeps using sendto to the new
    // server_.
    if (::connect(sock_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) connected_ = true;
    handle_datagram(buf_.data(), static_cast<size_t>(n));
    return 1;
  }
  // Everything already queued (a window arrives as a burst) is taken in one call.
  int got = ::recvmmsg(sock_.get(), msgs_.data(), kReceiveBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT,
                       nullptr);
  // A datagram that ends the transfer stops the batch, and the rest are dropped.
  for (int i = 0; i < got && !finished_; ++i)
    handle_datagram(buf_.data() + size_t(i) * kDataBuffer, msgs_[size_t(i)].msg_len);
  return got > 0 ? got : 0;
}

void TftpClient::handle_datagram(const uint8_t* p, size_t n) {
  ByteReader in(p, n);
  const uint16_t op = in.u16be();
  if (!in.ok()) return;
  if (op == kError) {
    const uint16_t code = in.u16be();  // 0 when the datagram ends before it
    // packet_text is applied only when the code was read; otherwise the message is empty.
    const std::string msg = in.ok() ? packet_text(in.rest()) : std::string();
    fail(strprintf("Server stops the transfer.\nError #%d: %s", code, msg.c_str()));
    return;
  }
  if (o_.direction == kClientGet) get_datagram(p, n);
  else put_datagram(p, n);
}

bool TftpClient::flush_output() {
  const bool written = write_all(fd_.get(), out_.data(), out_.size());
  // errno is saved before the buffer is cleared, so the message shows the write's own error.
  const int err = errno;
  out_.clear();
  if (written) return true;
  fail(strprintf("Error in writing file.\nError code is %d (%s)", err, strerror(err)));
  return false;
}

void TftpClient::get_datagram(const uint8_t* p, size_t n) {
  ByteReader in(p, n);
  const uint16_t op = in.u16be();
  // An OACK is taken only before any data was written. oack_pending_ makes time-outs repeat ACK 0
  // until data flows.
  if (op == kOack && !written_ && cur_ == 0) {
    read_oack(p, n);
    oack_pending_ = true;
    restart_timer();
    return;
  }
  if (op != kData) {
    if (op == kOack) return;  // a late OACK once data flows is a repeat
    fail(strprintf("Server sent illegal opcode %d", op));
    return;
  }
  const uint16_t block = in.u16be();
  if (!in.ok()) return;
  const uint8_t* data = in.rest().data();
  const size_t len = in.remaining();
  // The comparison is made in 16 bits, so after block 65535 (cur_ 65535) block 0 is the one
  // expected.
  if (block == static_cast<uint16_t>(cur_ + 1)) {
    if (!written_ && cur_ == 0) base_ = 1;
    // Blocks are written in batches: one write per buffer instead of one per block.
    if (out_.size() + len > kOutputBuffer && !flush_output()) return;
    out_.insert(out_.end(), data, data + len);
    ++cur_;
    written_ = true;
    oack_pending_ = false;
    expiries_ = 0;
    gap_answered_ = false;
    md5_->update(data, len);
    restart_timer();
    // A short block ends the transfer. When the size is known, so does a block that takes the
    // written total past it; with tsize 1000 and blksize 512, block 2 (1024) ends.
    bool complete = len < blksize_ || (size_known_ && uint64_t{cur_} * blksize_ > file_size_);
    // An ACK goes out when the window's last block arrives, and the next window starts after it.
    // With base 1 and window 8, ACK 8 is sent and base becomes 9.
    if (cur_ == base_ + window_ - 1 || complete) {
      send_ack(static_cast<uint16_t>(cur_));
      base_ = cur_ + 1;
    }
    if (complete) {
      if (!flush_output()) return;
      // The size is rebuilt from the block count. For example, cur_ 3, blksize 512 and a last
      // block of 0 bytes give 1024.
      if (log_) log_(kLogNotable, strprintf("TFTPC Inf: GET OK; %s, Filesize = %d", local_path_.c_str(),
                                  static_cast<int>(uint64_t{cur_ - 1} * blksize_ + len)));
      finish();
    }
    return;
  }
  // A block beyond the next one: a gap in the window. Answered once per gap.
  if (static_cast<uint16_t>(block - cur_ - 1) < 0x8000 && !gap_answered_) {
    gap_answered_ = true;
    ++retrans_;
    // Acknowledging the last block held makes the server resend from cur_+1. gap_answered_ stops a
    // burst of later blocks from each drawing this ACK.
    send_ack(static_cast<uint16_t>(cur_));
    base_ = cur_ + 1;
    restart_timer();
  }
}

void TftpClient::put_send_window() {
  uint32_t n = block_count();
  // cur_ only reaches n+1 after the ACK of block n moved base_ and cur_ past it.
  if (cur_ == n + 1) {
    if (log_) log_(kLogNotable, strprintf("TFTPC Inf: PUT OK; %s, Filesize = %d", local_path_.c_str(),
                                static_cast<int>(file_size_)));
    finish();
    return;
  }
  uint32_t last = base_ + window_ - 1;
  if (last > n) last = n;
  // The window's first block and base are saved so that on_timer can go back to them.
  saved_cur_ = cur_;
  saved_base_ = base_;
  std::vector<uint8_t> pkt(4 + blksize_);
  for (uint32_t b = cur_; b <= last; ++b) {
    // The last block of a file whose size is a multiple of blksize is read at end of file and goes
    // out empty.
    ssize_t len = ::pread(fd_.get(), pkt.data() + 4, blksize_, static_cast<off_t>(b - 1) * blksize_);
    if (len < 0) {
      fail(strprintf("Error in reading file.\nError code is %d (%s)", errno, strerror(errno)));
      return;
    }
    // Each block is hashed only when it reaches next_hash_, so a resent block doesn't enter the
    // digest twice.
    if (b == next_hash_) {
      md5_->update(pkt.data() + 4, static_cast<size_t>(len));
      ++next_hash_;
    }
    build_data_header(pkt.data(), b);
    timer_->keep_gap();
    // Drops apply only while no expiry is pending, so a window resent after a time-out goes out
    // whole.
    if (o_.simulator.mode != kSimOff && expiries_ == 0 &&
        error_simulator_drop(o_.simulator, b, n, drops_)) {
      if (log_) log_(kLogNotable, strprintf("TFTP Inf: dropping packet #%d", static_cast<int>(b)));
    } else {
      send_bytes(pkt.data(), static_cast<size_t>(len) + 4);
    }
  }
  // cur_ ends on the window's last block. A full ACK of it then equals cur_ in put_datagram.
  cur_ = last;
  restart_timer();
}

void TftpClient::put_datagram(const uint8_t* p, size_t n) {
  ByteReader in(p, n);
  const uint16_t op = in.u16be();
  const uint16_t block = in.u16be();
  uint16_t a;
  // An OACK counts as ACK 0, but only before any ACK was taken. It also resets the simulator's
  // drop list for the transfer.
  if (op == kOack && !acked_any_ && cur_ == 0) {
    drops_ = DropList{};
    read_oack(p, n);
    a = 0;
  } else if (op == kAck && in.ok()) {
    a = block;
  } else if (op == kOack) {
    return;
  } else {
    fail(strprintf("Server sent illegal opcode %d", op));
    return;
  }
  // An ACK of the last block sent acknowledges the whole window, and the next window starts after
  // it. The first OACK or ACK 0 (cur_ 0) starts block 1.
  if (a == static_cast<uint16_t>(cur_)) {
    expiries_ = 0;
    base_ = cur_ + 1;
    cur_ = base_;
  } else if (static_cast<uint16_t>(a + 1) == static_cast<uint16_t>(base_)) {
    cur_ = base_;
  } else if (cur_ > base_ && static_cast<uint16_t>(a - base_) < cur_ - base_) {
    // A block of the window just sent, from its first to the one before the last.
    base_ = cur_ = base_ + static_cast<uint16_t>(a - base_) + 1;
  } else {
    // Any other ACK is dropped without resending.
    timer_->mark();
    return;
  }
  acked_any_ = true;
  put_send_window();
}

void TftpClient::on_timer() {
  if (finished_) return;
  ++expiries_;
  // The first expiry doesn't count as a retransmission, and later ones do.
  if (expiries_ > 1) ++retrans_;
  if (o_.direction == kClientGet) {
    // The eighth expiry in a row without new data ends a GET.
    if (expiries_ >= 8) {
      fail(strprintf("Timeout waiting block #%d", static_cast<int>(cur_ + 1)));
      return;
    }
    // While the first data block is still awaited the server gets ACK 0 again; otherwise it gets
    // an ACK of the last block held, so that it resends from the next one.
    if (oack_pending_) {
      send_ack(0);
    } else {
      send_ack(static_cast<uint16_t>(cur_));
      base_ = cur_ + 1;
    }
    restart_timer();
    return;
  }
  if (expiries_ >= 8) {
    if (log_) log_(kLogNotable, strprintf("TFTPC Err: Timeout while waiting ack block #%d", static_cast<int>(cur_)));
    fail(strprintf("Timeout while waiting ack block #%d", static_cast<int>(cur_)));
    return;
  }
  // A PUT that never got an ACK or OACK ends on its first expiry.
  if (!acked_any_) {
    if (log_) log_(kLogNotable, strprintf("TFTPC Err: Timeout: Server %s did not answer", o_.server.c_str()));
    fail(strprintf("Timeout: Server %s did not answer", o_.server.c_str()));
    return;
  }
  // The server's own time-out repeats its last ACK, which sends the window again. The timer
  // keeps running only to end the wait after eight expiries.
  cur_ = saved_cur_;
  base_ = saved_base_;
  restart_timer();
}

void TftpClient::finish() {
  // Whole seconds for the message; elapsed_us_ keeps the fine figure.
  int64_t secs = (now_ms() - start_ms_) / 1000;
  elapsed_us_ = (now_ns() - start_ns_) / 1000;
  // A PUT counts every block, including the final short or empty one; a GET counts the blocks
  // written.
  blocks_done_ = o_.direction == kClientGet ? cur_ : block_count();
  md5_hex_ = md5_->hex();
  stop();
  finished_ = true;
  ok_ = true;
  message_ = strprintf("%d block%s transferred in %d second%s\n %d block%s retransmitted\nMD5: %s",
                       static_cast<int>(blocks_done_), plural(blocks_done_).c_str(),
                       static_cast<int>(secs), plural(static_cast<uint32_t>(secs)).c_str(),
                       static_cast<int>(retrans_), plural(retrans_).c_str(), md5_hex_.c_str());
}

void TftpClient::fail(const std::string& msg) {
  if (sock_) {
    // An ERROR packet with code 0 and empty text tells the server the transfer ended, whatever the
    // cause.
    std::vector<uint8_t> err = build_error_packet(0, "");
    send_bytes(err.data(), err.size());
  }
  // A GET that wrote data leaves a partial file. It is unlinked after stop() has closed the
  // descriptor.
  bool remove_partial = o_.direction == kClientGet && written_;
  stop();
  if (remove_partial) ::unlink(local_path_.c_str());
  finished_ = true;
  ok_ = false;
  message_ = msg;
}

void TftpClient::cancel() {
  if (finished_) return;
  if (log_) log_(kLogNotable, "TFTPC Inf: Transfer canceled by user");
  fail("Transfer canceled by user");
}

bool TftpClient::poll_briefly() {
  const uint64_t until = now_ns() + uint64_t{o_.busy_poll_us} * 1000;
  do {
    // Returns as soon as a receive took a datagram or the transfer ended, without sleeping, until
    // busy_poll_us has passed.
    if (receive(false) > 0 || finished_) return true;
  } while (now_ns() < until);
  return false;
}

int TftpClient::run() {
  // The loop waits in the receive itself (one system call per answer instead of a poll and a
  // receive); the receive's time-out lets it look at the timer at least ten times a second.
  timeval slice{0, kRunSliceMs * 1000};
  // SO_RCVTIMEO bounds receive(true), so the deadline is checked at least every kRunSliceMs.
  if (sock_ && ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
    fail(strprintf("setsockopt error %d (%s)", errno, strerror(errno)));
  while (!finished_) {
    // Expiry is handled before any receive, and the loop then rechecks finished_, which on_timer
    // may have set.
    if (deadline_ms_ >= 0 && now_ms() >= deadline_ms_) {
      on_timer();
      continue;
    }
    if (o_.busy_poll_us && poll_briefly()) continue;
    receive(true);
  }
  return ok_ ? 0 : 1;
}

}  // namespace quilo::tftp
